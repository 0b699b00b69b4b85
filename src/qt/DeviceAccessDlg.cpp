#include "qt/DeviceAccessDlg.h"

#include "frontend/WindowTexts.h"
#include "qt/Resource.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel {
namespace {

// Wide enough for the commands of the remedy on few lines, tall enough for
// the whole text without scrolling at the usual font.
constexpr int TEXT_COLUMNS = 72;
constexpr int TEXT_LINES = 16;

}  // namespace

CDeviceAccessDlg::CDeviceAccessDlg(const QString& text, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("IDD_DEVICE_ACCESS"));
    setWindowTitle(QString::fromUtf8(DEVICE_ACCESS_CAPTION));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    auto* field = new QPlainTextEdit(this);
    field->setProperty("controlId", IDC_ACCESS_TEXT);
    field->setPlainText(text);
    field->setReadOnly(true);
    // Read-only, yet selectable with the mouse and the keyboard for copying.
    field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    const QFontMetrics metrics(field->font());
    field->setMinimumSize(metrics.averageCharWidth() * TEXT_COLUMNS, metrics.lineSpacing() * TEXT_LINES);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(field);
    layout->addLayout(buttons);
    ok->setFocus(Qt::OtherFocusReason);
}

}  // namespace kestrel
