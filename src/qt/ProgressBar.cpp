#include "qt/ProgressBar.h"

#include <QPainter>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace kestrel {
namespace {

// Columns of the chunk's end (its outline and rounded corners).
constexpr int CHUNK_END_WIDTH = 3;

}  // namespace

CProgressBar::CProgressBar(QWidget* parent) : QProgressBar(parent)
{
    // Opaque, so a step repaints the bar alone and not the group box and
    // dialog beneath it.
    setAutoFillBackground(true);
}

void CProgressBar::paintEvent(QPaintEvent* event)
{
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    // Only a plain bar filling left to right is a left part of the full
    // picture and a right part of the empty one; any other (text, vertical,
    // mirrored, busy) is drawn by the style as usual.
    if (option.textVisible || orientation() != Qt::Horizontal || invertedAppearance() ||
        layoutDirection() != Qt::LeftToRight || option.minimum >= option.maximum) {
        QProgressBar::paintEvent(event);
        return;
    }
    const Look look{size(),  devicePixelRatioF(), option.state,  palette().cacheKey(),
                    style(), option.minimum,      option.maximum};
    if (look != m_look) {
        m_look = look;
        m_pixEmpty = Render(option.minimum);
        m_pixFull = Render(option.maximum);
    }

    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const qint64 done = qint64{option.progress} - option.minimum;
    const qint64 range = qint64{option.maximum} - option.minimum;
    const int split = option.progress <= option.minimum
                          ? 0
                          : contents.left() + static_cast<int>(contents.width() * done / range);
    // The chunk's rounded end is the full picture's, moved to the value.
    const int cap = std::clamp(split - contents.left(), 0, CHUNK_END_WIDTH);
    QPainter painter(this);
    const qreal ratio = m_pixFull.devicePixelRatio();
    const auto copy = [&](const QPixmap& picture, int from, int to, int columns) {
        if (columns > 0) {
            painter.drawPixmap(QRectF(to, 0, columns, height()), picture,
                               QRectF(from * ratio, 0, columns * ratio, height() * ratio));
        }
    };
    copy(m_pixFull, 0, 0, split - cap);
    copy(m_pixFull, contents.right() + 1 - cap, split - cap, cap);
    copy(m_pixEmpty, split, split, width() - split);
}

QPixmap CProgressBar::Render(int value) const
{
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.progress = value;
    const qreal ratio = devicePixelRatioF();
    QPixmap picture(size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(palette().color(backgroundRole()));
    QPainter painter(&picture);
    style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
    return picture;
}

}  // namespace kestrel
