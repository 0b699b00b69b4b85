#include "qt/Resource.h"

#include <QIcon>

#include <array>

// The resource file is compiled into this static library; nothing else
// refers to it, so it is pulled in and registered here.
static void InitKestrelResources()
{
    static const bool bRegistered = [] {
        Q_INIT_RESOURCE(kestrel);
        return true;
    }();
    static_cast<void>(bRegistered);
}

namespace kestrel {

QString LoadStringResource(int id)
{
    switch (id) {
    case IDS_ABOUTBOX:
        return QStringLiteral("&About.");
    case IDS_DEVICE_ACCESS:
        return QStringLiteral("Device &Access...");
    default:
        return {};
    }
}

QIcon LoadIconResource(int id)
{
    QIcon icon;
    if (id != IDR_MAINFRAME) {
        return icon;
    }
    InitKestrelResources();
    static constexpr std::array SIZES{16, 32, 48, 64, 128, 256};
    for (const int size : SIZES) {
        icon.addFile(QStringLiteral(":/icons/kestrel-update-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

void RunMessageBox(QWidget* parent, const QString& text, const QString& caption, QMessageBox::Icon icon)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

}  // namespace kestrel
