// Compiled with one layer's include path and the headers given with
// -include: those the layer may use are found, a higher layer's are not.
int main()
{
    return 0;
}
