#pragma once
// Numbers of the dialogs, controls, strings, commands and icon of the window,
// and the few resources that go with them.

#include <QMessageBox>

class QIcon;
class QWidget;

namespace kestrel {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_UPDATE_DIALOG = 102;
inline constexpr int IDS_DEVICE_ACCESS = 103;
inline constexpr int IDD_DEVICE_ACCESS = 104;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDOK = 1;
inline constexpr int IDC_UPDATE = 1000;
inline constexpr int IDC_DEVICE_VERSION = 1008;
inline constexpr int IDC_FILE_VERSION = 1010;
inline constexpr int IDC_DEVICE = 1014;
inline constexpr int IDC_PROGRESS = 1017;
inline constexpr int IDC_ACCESS_TEXT = 1020;

// Window-menu commands.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned IDM_DEVICE_ACCESS = 0x0020;
inline constexpr unsigned ID_HELP = 0xE146;

// The string table: the text of a string resource, or an empty text.
QString LoadStringResource(int id);
// The icon resource with all its sizes; IDR_MAINFRAME is the application's.
QIcon LoadIconResource(int id);

// One modal box with an OK button and the given caption, owned by `parent`.
void RunMessageBox(QWidget* parent, const QString& text, const QString& caption,
                   QMessageBox::Icon icon = QMessageBox::NoIcon);

}  // namespace kestrel
