// Ray-traced images of the current view: the camera is copied once on the
// calling thread, then the tracer's nbthr workers trace interleaved rows.
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/image/result_window.h"
#include "Solvane/image/worker_pool.h"
#include "Solvane/solvane.h"

namespace {

// The light in eye coordinates: it moves with the camera.
const Vec4 SHADER_POSLUM(300.0f, 1000.0f, 1000.0f, 1.0f);

// An image's pencils are made by the pool's helpers while the workers trace,
// one pencil each, and published once all are made; until then the index
// answers alone, with the same results. Once the rows are all done the
// making is abandoned, so a small image never waits for it.
class PencilMaking
{
public:
    PencilMaking(RTracer& rt, const CameraSnapshot& camera, int width, int height) : rt_(rt)
    {
        if (rt.index == nullptr)
            return;
        try {
            planned_ = std::make_unique<ImagePencils>(*rt.index, camera, width, height, rt.posLum, rt.depth,
                                                      ImagePencils::Deferred{});
            for (std::size_t k = 0; k < planned_->part_count(); ++k)
                parts_.push_back([this, k] { make(k); });
        } catch (const std::bad_alloc&) {
            parts_.clear(); // the index answers every ray
        }
        parts_left_.store(int(parts_.size()), std::memory_order_relaxed);
    }

    ~PencilMaking() { rt_.pencils.store(nullptr, std::memory_order_release); }

    PencilMaking(const PencilMaking&) = delete;
    PencilMaking& operator=(const PencilMaking&) = delete;

    const std::vector<std::function<void()>>& parts() const { return parts_; }
    void rows_done() { abandon_.store(true, std::memory_order_relaxed); }

private:
    void make(std::size_t k)
    {
        planned_->make_part(k, &abandon_);
        if (parts_left_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            rt_.pencils.store(planned_.get(), std::memory_order_release);
    }

    RTracer& rt_;
    std::unique_ptr<ImagePencils> planned_;
    std::vector<std::function<void()>> parts_;
    std::atomic<int> parts_left_{0};
    std::atomic<bool> abandon_{false};
};

// One helper for each pencil an image can have.
constexpr int kPencilHelpers = 3;

} // namespace

void RTracer::prepare_image(QImage* im, const CameraSnapshot& camera, int d)
{
    posLum = Vec3(glm::inverse(camera.modelview_matrix()) * SHADER_POSLUM);
    depth = d;
    snapshot = &camera;
    // scanLine on a non-const image may detach it: do it here, never in a worker.
    rows.resize(size_t(im->height()));
    for (int y = 0; y < im->height(); ++y)
        rows[size_t(y)] = reinterpret_cast<std::uint32_t*>(im->scanLine(y));
}

void RTracer::trace_image(QImage* im, const CameraSnapshot& camera, int d)
{
    prepare_image(im, camera, d);
    // Started with the first image, kept for the tracer's later ones.
    if (!worker_pool)
        worker_pool = std::make_shared<WorkerPool>(nbthr, kPencilHelpers, start_worker);
    {
        PencilMaking lists(*this, camera, im->width(), im->height());
        std::atomic<int> rows_left{nbthr};
        worker_pool->run(
            [this, im, &rows_left, &lists](int t) {
                calc_thr(im, t);
                if (rows_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    lists.rows_done();
            },
            lists.parts());
    }
    snapshot = nullptr;
    rows.clear();
}

void RTracer::calc_thr(QImage* im, int t)
{
    // Only reads the image object; the pixels go through the prepared rows.
    const int width = static_cast<const QImage*>(im)->width();
    const int height = int(rows.size());
    for (int y = t; y < height; y += nbthr)
        trace_row(*this, *snapshot, y, width, rows[size_t(y)]);
}

QLabel* RTracer::CalcImage(int d)
{
    QElapsedTimer clock;
    clock.start();
    QImage im(sv->width(), sv->height(), QImage::Format_RGB32);
    const CameraSnapshot camera = CameraSnapshot::of(*sv->camera());
    trace_image(&im, camera, d);
    const double seconds = double(clock.nsecsElapsed()) * 1e-9;
    return new ResultWindow(sv, im, result_title(d, im.width(), im.height(), seconds));
}
