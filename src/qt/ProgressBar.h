#pragma once
// The window's progress bar. It looks as the style draws it, to a pixel or
// two at the fill's end, but a step is painted from two pictures of the bar,
// empty and full, that the style drew once for this size and look: three
// copies per step in place of the style's antialiased outlines and
// gradients, which at the wire's pace cost the window more than the whole
// update does.

#include <QPixmap>
#include <QProgressBar>
#include <QStyle>

namespace kestrel {

class CProgressBar final : public QProgressBar {
public:
    explicit CProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The bar drawn by the style at `value`, at the screen's pixel ratio.
    QPixmap Render(int value) const;

    // What the pictures were drawn for; any change draws them again.
    struct Look {
        QSize size;
        qreal pixelRatio = 0;
        QStyle::State state;
        qint64 palette = 0;
        const QStyle* style = nullptr;
        int minimum = 0;
        int maximum = 0;
        bool operator==(const Look&) const = default;
    };
    Look m_look;
    QPixmap m_pixEmpty;
    QPixmap m_pixFull;
};

}  // namespace kestrel
