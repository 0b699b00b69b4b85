#include "qt/UpdateFirmwareApp.h"

int main(int argc, char** argv)
{
    kestrel::CUpdateFirmwareApp::HandleTextOptions(argc, argv);
    kestrel::CUpdateFirmwareApp theApp(argc, argv);
    theApp.InitInstance();
    return 0;
}
