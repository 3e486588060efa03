/*
 * Cuts a bitmap strip into pixmaps and hands out icons with an optional overlay, each drawn on
 * first use and then cached. create comes first, as set_overlay_image checks its image number
 * against the images cut.
 */
#include "ui/task_image_list.h"

#include <QPainter>

bool task_image_list::create(const QImage& strip, int cx) {
    images_.clear();
    cache_.clear();
    if (strip.isNull() || cx <= 0) return false;
    QImage img = strip.convertToFormat(QImage::Format_ARGB32);
    const QRgb mask = qRgb(255, 0, 255);
    for (int y = 0; y < img.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] | 0xFF000000u) == mask && qAlpha(line[x]) == 255) line[x] = qRgba(0, 0, 0, 0);
    }
    // A remainder narrower than cx is dropped: 50 pixels at cx 16 give three images.
    for (int x = 0; x + cx <= img.width(); x += cx) images_.push_back(QPixmap::fromImage(img.copy(x, 0, cx, img.height())));
    // Five slots per image, for overlays 0 to 4: image 2 with overlay 1 is slot 11.
    cache_.resize(images_.size() * 5);
    return !images_.empty();
}

bool task_image_list::set_overlay_image(int image, int overlay) {
    if (overlay < 1 || overlay > 4 || image < 0 || image >= count()) return false;
    overlays_[overlay] = image;
    // Cached icons may show the old overlay, so all are drawn again on demand.
    for (auto& c : cache_) c = QIcon();
    return true;
}

QIcon task_image_list::icon(int index, int overlay) {
    if (index < 0 || index >= count()) return QIcon();
    if (overlay < 0 || overlay > 4) overlay = 0;
    QIcon& slot = cache_[static_cast<std::size_t>(index) * 5 + overlay];
    if (slot.isNull()) {
        // Painting detaches this copy; the plain image in images_ stays unchanged.
        QPixmap pm = images_[index];
        int over = overlay ? overlays_[overlay] : -1;
        if (over >= 0) {
            QPainter p(&pm);
            p.drawPixmap(0, 0, images_[over]);
        }
        slot = QIcon(pm);
    }
    return slot;
}
