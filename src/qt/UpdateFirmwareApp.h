#pragma once
// The application: starts the program, runs the main dialog and ends when it
// closes.

#include <QApplication>

namespace kestrel {

class CUpdateFirmwareApp : public QApplication {
    Q_OBJECT

public:
    CUpdateFirmwareApp(int& argc, char** argv);

    // --help and --version print their text and end the program here,
    // before the application object needs a display: they work on a
    // headless machine or over ssh. Returns when neither is asked for.
    static void HandleTextOptions(int& argc, char** argv);

    // Runs the main dialog to its end. False: there is nothing to run after
    // it, the program ends.
    bool InitInstance();
};

}  // namespace kestrel
