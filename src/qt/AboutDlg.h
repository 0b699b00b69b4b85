#pragma once
// The About box: the icon, the program's name, version and notice, OK.

#include <QDialog>

namespace kestrel {

// Version of the program, as the About box and --version show it.
inline constexpr const char* PROGRAM_VERSION = KESTREL_VERSION;

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // "Kestrel Updater" and the maker's notice.
    static QString AboutText();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kestrel
