#include "Solvane/image/image_computation.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include <new>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/image/result_window.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/scene/shading.h"

Vec3 light_position(const CameraSnapshot& camera)
{
    return Vec3(glm::inverse(camera.modelview_matrix()) * SHADER_POSLUM);
}

ImageComputation::ImageComputation(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth)
    : rt_(rt), camera_(camera), width_(im.width())
{
    rt.posLum = light_position(camera);
    rt.depth = depth;
    // scanLine on a non-const image may detach it: do it here, never in a worker.
    rows_.resize(std::size_t(im.height()));
    for (int y = 0; y < im.height(); ++y)
        rows_[std::size_t(y)] = reinterpret_cast<std::uint32_t*>(im.scanLine(y));
}

void ImageComputation::make_pencils(std::unique_ptr<ImagePencils>& made)
{
    try {
        made = std::make_unique<ImagePencils>(*rt_.index, camera_, width_, int(rows_.size()), rt_.posLum, rt_.depth);
        pencils_.store(made.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        // the index answers every ray
    }
}

void ImageComputation::run()
{
    std::unique_ptr<ImagePencils> pencils;
    {
        // Without a thread for them the image has no pencils: the index answers alone.
        ThreadGroup pencil_maker;
        if (rt_.index != nullptr)
            pencil_maker.start([this, &pencils] { make_pencils(pencils); });

        std::vector<int> not_started;
        ThreadGroup threads(start_worker);
        for (int t = 0; t < workers; ++t)
            if (!threads.start([this, t] { trace_rows(t); }))
                not_started.push_back(t);
        for (int t : not_started)
            trace_rows(t);
        threads.join();
    }
    pencils_.store(nullptr, std::memory_order_release);
}

void ImageComputation::trace_rows(int t) const
{
    for (int y = t; y < int(rows_.size()); y += workers) {
        trace_row(y);
        if (rows_done != nullptr)
            rows_done->fetch_add(1, std::memory_order_relaxed);
    }
}

void ImageComputation::trace_row(int y) const
{
    std::uint32_t* row = rows_[std::size_t(y)];
    for (int x = 0; x < width_; ++x)
        row[x] = pixel_value(colour_at(x, y));
}

Vec3 ImageComputation::colour_at(double x, double y) const
{
    Vec3 P, D;
    camera_.primary_ray_through(x, y, P, D);
    return shade_ray(*this, rt_.posLum, P, D, rt_.depth);
}

void ImageComputation::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    if (lists != nullptr && lists->closest_hit(P, V, I))
        return;
    rt_.closest_hit(P, V, I);
}

float ImageComputation::shadow(const Vec3& P, const Vec3& L) const
{
    float sha = 0.0f;
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    if (lists != nullptr && lists->shadow(P, L, sha))
        return sha;
    return rt_.shadow(P, L);
}

void trace_image(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth)
{
    ImageComputation(rt, im, camera, depth).run();
}

QLabel* RTracer::CalcImage(int d)
{
    QElapsedTimer clock;
    clock.start();
    // One ray per device pixel: on a HiDPI screen the viewer's widget size
    // is in logical pixels, a fraction of what the preview shows.
    const qreal ratio = sv->devicePixelRatioF();
    const QSize pixels = sv->size() * ratio;
    QImage im(pixels, QImage::Format_RGB32);
    const CameraSnapshot camera = CameraSnapshot::of(*sv->camera(), pixels.width(), pixels.height());
    trace_image(*this, im, camera, d);
    im.setDevicePixelRatio(ratio);
    const double seconds = double(clock.nsecsElapsed()) * 1e-9;
    return new ResultWindow(sv, im, result_title(d, im.width(), im.height(), seconds));
}

void RTracer::calc_thr(QImage* im, int t)
{
    const CameraSnapshot camera = CameraSnapshot::of(*sv->camera());
    ImageComputation(*this, *im, camera, depth).trace_rows(t);
}
