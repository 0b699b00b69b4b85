#pragma once
// The access box: why the Kestrel in the Device field cannot be opened and
// what fixes it on this machine, in a read-only field whose text can be
// selected and copied (the remedy's commands go to a terminal), and OK.

#include <QDialog>

namespace kestrel {

class CDeviceAccessDlg : public QDialog {
    Q_OBJECT

public:
    CDeviceAccessDlg(const QString& text, QWidget* parent = nullptr);
};

}  // namespace kestrel
