#include "qt/DialogUnits.h"

#include <QFontMetrics>
#include <QString>

#include <algorithm>

namespace kestrel {
namespace {

// a * b / c, rounded half away from zero, as dialog templates are scaled.
int MulDiv(int a, int b, int c) noexcept
{
    const long long product = static_cast<long long>(a) * b;
    const long long rounded = product >= 0 ? (product + c / 2) / c : (product - c / 2) / c;
    return static_cast<int>(rounded);
}

}  // namespace

CDialogUnits::CDialogUnits(const QFontMetrics& metrics)
{
    // The average width of the 52 letters, rounded to the nearest pixel.
    static const QString LETTERS = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int letters = metrics.horizontalAdvance(LETTERS);
    m_nBaseX = std::max(1, (letters / 26 + 1) / 2);
    m_nBaseY = std::max(1, metrics.height());
}

int CDialogUnits::MapX(int du) const noexcept
{
    return MulDiv(du, m_nBaseX, 4);
}

int CDialogUnits::MapY(int du) const noexcept
{
    return MulDiv(du, m_nBaseY, 8);
}

QRect CDialogUnits::Map(const DuRect& rect) const noexcept
{
    return {MapX(rect.x), MapY(rect.y), MapX(rect.cx), MapY(rect.cy)};
}

QSize CDialogUnits::MapSize(int cx, int cy) const noexcept
{
    return {MapX(cx), MapY(cy)};
}

void CDialogUnits::FitAtLeast(QSize needed, int cx, int cy) noexcept
{
    while (cx > 0 && MapX(cx) < needed.width()) {
        ++m_nBaseX;
    }
    while (cy > 0 && MapY(cy) < needed.height()) {
        ++m_nBaseY;
    }
}

}  // namespace kestrel
