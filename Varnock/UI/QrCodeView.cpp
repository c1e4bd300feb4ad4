/*
 * Paints a QR code image centred in the item at a whole number of pixels per module, with
 * smoothing off. Setting a different image emits imageChanged and repaints.
 */
#include "Varnock/UI/QrCodeView.hpp"

#include <QPainter>

namespace quorvel {

QrCodeView::QrCodeView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void QrCodeView::setImage(const QImage& image) {
    if (image == image_) return;
    image_ = image;
    emit imageChanged();
    update();
}

void QrCodeView::paint(QPainter* painter) {
    if (image_.isNull()) return;
    // Whole pixels per module keep the code readable by a phone's camera.
    const int side = int(std::min(width(), height()));
    // For example, 25 modules in a 110-wide square give scale 4 and 100 drawn pixels, leaving 5 on
    // each side. A square smaller than the image still draws at scale 1.
    const int scale = std::max(1, side / image_.width());
    const int drawn = scale * image_.width();
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRect((int(width()) - drawn) / 2, (int(height()) - drawn) / 2, drawn, drawn), image_);
}

} // namespace quorvel
