#pragma once
// Dialog units: a dialog's layout is written in units of its font, so it keeps
// its proportions with any font and DPI. A horizontal unit is a quarter of
// the font's average character width, a vertical unit an eighth of its height.

#include <QRect>
#include <QSize>

class QFontMetrics;

namespace kestrel {

struct DuRect {
    int x;
    int y;
    int cx;
    int cy;
};

class CDialogUnits {
public:
    explicit CDialogUnits(const QFontMetrics& metrics);

    int MapX(int du) const noexcept;
    int MapY(int du) const noexcept;
    QRect Map(const DuRect& rect) const noexcept;
    QSize MapSize(int cx, int cy) const noexcept;

    // Grows the units, never shrinks them, until a box of `cx` x `cy` units
    // holds `needed` pixels. Fonts whose letters are wide for their average
    // (or a style with generous frames) would otherwise clip a text.
    void FitAtLeast(QSize needed, int cx, int cy) noexcept;

private:
    int m_nBaseX;
    int m_nBaseY;
};

}  // namespace kestrel
