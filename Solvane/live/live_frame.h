#pragma once
// One finished frame of the live view, as the renderer hands it to the GUI
// thread: immutable once published, shared by pointer, never written again.

#include <QImage>

#include <cstdint>

struct LiveFrame
{
    // The view it shows, as numbered by LiveRenderer::show_view.
    std::uint64_t view = 0;
    // The view's size in pixels.
    int width = 0;
    int height = 0;
    int depth = 0;
    // Pixels a side of the block that one traced pixel stands for: 1 at full
    // resolution, 2, 4, ... while the camera moves.
    int block = 1;
    // Samples a pixel at full resolution; 0 in a reduced frame.
    int samples = 0;
    // Time spent tracing it, in seconds.
    double seconds = 0.0;
    // ceil(width / block) × ceil(height / block) pixels, row 0 at the top.
    QImage image;
};
