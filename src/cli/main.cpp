/*
 * Hands the arguments to RunCli and returns its result as the exit status.
 */
#include "cli/CliMain.h"

int main(int argc, char** argv)
{
    return kestrel::cli::RunCli(argc, argv);
}
