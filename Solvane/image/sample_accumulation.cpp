#include "Solvane/image/sample_accumulation.h"

#include <memory>

#include "Solvane/image/image_computation.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/image/sample_pattern.h"
#include "Solvane/image/worker_pool.h"
#include "Solvane/index/image_pencils.h"

void SampleAccumulation::reset(int width, int height)
{
    width_ = width;
    height_ = height;
    // Sample 0 stores every sum: nothing needs clearing, only room.
    sums_.resize(std::size_t(width) * std::size_t(height));
}

void SampleAccumulation::add_row(const ImageComputation& image, int k, int y, std::uint32_t* out)
{
    const SubPixelOffset offset = sample_offset(k);
    const float count = float(k + 1);
    Vec3* sums = sums_.data() + std::size_t(y) * std::size_t(width_);
    if (k == 0 && offset.dx == 0.0 && offset.dy == 0.0) {
        // The pixels' own rays: traced as the plain image traces its rows.
        image.colours_of_row(y, sums);
        for (int x = 0; x < width_; ++x)
            out[x] = pixel_value(sums[x] / count);
        return;
    }
    for (int x = 0; x < width_; ++x) {
        const Vec3 colour = image.colour_at(x + offset.dx, y + offset.dy);
        // The first sample is stored, not added to zero: -0 stays -0, as in the plain image.
        sums[x] = k == 0 ? colour : sums[x] + colour;
        out[x] = pixel_value(sums[x] / count);
    }
}

void trace_samples(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth, int samples, int worker_count)
{
    ImageComputation image(rt, im, camera, depth);
    SampleAccumulation sums;
    sums.reset(im.width(), im.height());
    std::vector<std::uint32_t*> rows(std::size_t(im.height()));
    for (int y = 0; y < im.height(); ++y)
        rows[std::size_t(y)] = reinterpret_cast<std::uint32_t*>(im.scanLine(y));

    std::unique_ptr<ImagePencils> pencils;
    std::vector<std::function<void()>> parts;
    if (rt.index != nullptr)
        parts = image.plan_pencils(pencils, nullptr);
    // Worker t adds every sample to its rows t, t + worker_count, ... in sample order.
    const auto trace_rows = [&](int t) {
        for (int k = 0; k < samples; ++k)
            for (int y = t; y < im.height(); y += worker_count)
                sums.add_row(image, k, y, rows[std::size_t(y)]);
    };
    make_image_workers(start_thread, worker_count)->run(trace_rows, parts);
}
