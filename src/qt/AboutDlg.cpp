/*
 * Builds the fixed-size About box from a layout in dialog units. The constructor creates the
 * controls, grows the units until the notice and the OK button fit in the dialog's font, and only
 * then maps the rectangles to pixels. F1 is answered with a message box; other keys go to QDialog.
 */
#include "qt/AboutDlg.h"

#include "frontend/WindowTexts.h"
#include "qt/DialogUnits.h"
#include "qt/Resource.h"

#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace kestrel {
namespace {

// The About box's layout (IDD_ABOUTBOX), in dialog units: a quarter of the
// font's average character width across, an eighth of its height down.
constexpr int DIALOG_CX = 205;
constexpr int DIALOG_CY = 60;
constexpr DuRect RC_ICON{11, 17, 20, 20};
constexpr DuRect RC_TEXT{37, 16, 159, 26};
constexpr DuRect RC_OK{141, 37, 50, 14};

// An icon control shows the icon at its own size, whatever the control's.
constexpr int ICON_SIZE = 32;

}  // namespace

QString CAboutDlg::AboutText()
{
    return QStringLiteral("Kestrel Updater, Version %1\nCopyright (C) 2026 Kestrel Update developers")
        .arg(QString::fromUtf8(PROGRAM_VERSION));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    auto* icon = new QLabel(this);
    auto* text = new QLabel(AboutText(), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const QFontMetrics metrics = fontMetrics();
    CDialogUnits units(metrics);
    // With no flags the line break in the text counts, so this is the size of both lines.
    const QSize textSize = metrics.size(0, text->text());
    // Both fits come before any mapping, so all rectangles share the final units. Units only grow,
    // so the second fit cannot undo the first.
    units.FitAtLeast(textSize, RC_TEXT.cx, RC_TEXT.cy);
    units.FitAtLeast({metrics.horizontalAdvance(ok->text()) + 2 * metrics.averageCharWidth(),
                      ok->minimumSizeHint().height()},
                     RC_OK.cx, RC_OK.cy);

    const QRect rcIcon = units.Map(RC_ICON);
    icon->setPixmap(LoadIconResource(IDR_MAINFRAME).pixmap(QSize(ICON_SIZE, ICON_SIZE)));
    // With base units of 6 by 13 pixels, 20 x 20 units map to 30 x 33; the label becomes 32 x 33,
    // so the icon is not cut off.
    icon->setGeometry(QRect(rcIcon.topLeft(), rcIcon.size().expandedTo(QSize(ICON_SIZE, ICON_SIZE))));
    text->setGeometry(units.Map(RC_TEXT));
    // The button overlaps the text's lowest units (37 to 42) and lies on top because it was
    // created later.
    ok->setGeometry(units.Map(RC_OK));
    setFixedSize(units.MapSize(DIALOG_CX, DIALOG_CY));
    ok->setFocus(Qt::OtherFocusReason);
}

void CAboutDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1) {
        RunMessageBox(this, QString::fromUtf8(MSG_FAILED_TO_LAUNCH_HELP), QCoreApplication::applicationName(),
                      QMessageBox::Warning);
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kestrel
