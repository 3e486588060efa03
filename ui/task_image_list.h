// The task list's images: one strip cut into equally wide images, with
// overlay images drawn over them for the task's state.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <vector>

// A strip of equally wide images with overlay images, as the task list uses them.
class task_image_list {
public:
    // Cuts the strip into images cx pixels wide; pixels of the mask colour
    // RGB(255, 0, 255) become transparent. False for an empty strip.
    bool create(const QImage& strip, int cx);
    int count() const { return static_cast<int>(images_.size()); }
    // Registers image as overlay number overlay (1 to 4).
    bool set_overlay_image(int image, int overlay);
    // The image, with the overlay drawn over it when overlay is not 0.
    QIcon icon(int index, int overlay = 0);

private:
    std::vector<QPixmap> images_;
    int overlays_[5] = {-1, -1, -1, -1, -1};
    std::vector<QIcon> cache_;
};
