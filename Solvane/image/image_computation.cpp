// Ray-traced images of the current view: the camera is copied once on the
// calling thread, then the workers trace interleaved rows.
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/image/result_window.h"
#include "Solvane/solvane.h"

namespace {

// The light in eye coordinates: it moves with the camera.
const Vec4 SHADER_POSLUM(300.0f, 1000.0f, 1000.0f, 1.0f);

// Joins and destroys the started workers in start order, also when the
// caller leaves early, so no worker outlives the image it writes.
class Workers
{
public:
    explicit Workers(int count) { threads_.reserve(count); }
    ~Workers() { join_all(); }

    void add(std::thread* t) { threads_.push_back(t); }

    void join_all()
    {
        for (std::thread* t : threads_) {
            t->join();
            delete t;
        }
        threads_.clear();
    }

private:
    std::vector<std::thread*> threads_;
};

// Makes the pencils of an image on a thread of its own while the workers
// trace, and publishes them when they are ready; joins that thread and
// withdraws them when the image is done. Without a thread, or without the
// memory for the lists, the index answers alone.
class PencilMaker
{
public:
    PencilMaker(RTracer& rt, const CameraSnapshot& camera, int width, int height) : rt_(rt)
    {
        if (rt.index == nullptr)
            return;
        try {
            thread_ = std::thread([this, &camera, width, height] {
                try {
                    made_ = std::make_unique<ImagePencils>(*rt_.index, camera, width, height, rt_.posLum, rt_.depth);
                    rt_.pencils.store(made_.get(), std::memory_order_release);
                } catch (const std::bad_alloc&) {
                    // the index answers every ray
                }
            });
        } catch (const std::system_error&) {
            // likewise
        }
    }

    ~PencilMaker()
    {
        if (thread_.joinable())
            thread_.join();
        rt_.pencils.store(nullptr, std::memory_order_release);
    }

    PencilMaker(const PencilMaker&) = delete;
    PencilMaker& operator=(const PencilMaker&) = delete;

private:
    RTracer& rt_;
    std::unique_ptr<ImagePencils> made_;
    std::thread thread_;
};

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
    const PencilMaker lists(*this, camera, im->width(), im->height());
    std::vector<int> not_started;
    {
        Workers threads(workers);
        for (int t = 0; t < workers; ++t) {
            try {
                threads.add(start_worker([this, im, t] { calc_thr(im, t); }));
            } catch (const std::system_error&) {
                not_started.push_back(t);
            }
        }
        for (int t : not_started)
            calc_thr(im, t);
        threads.join_all();
    }
    snapshot = nullptr;
    rows.clear();
}

void RTracer::calc_thr(QImage* im, int t)
{
    // Only reads the image object; the pixels go through the prepared rows.
    const int width = static_cast<const QImage*>(im)->width();
    const int height = int(rows.size());
    for (int y = t; y < height; y += workers) {
        trace_row(*this, *snapshot, y, width, rows[size_t(y)]);
        if (rows_done != nullptr)
            rows_done->fetch_add(1, std::memory_order_relaxed);
    }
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
    trace_image(&im, camera, d);
    im.setDevicePixelRatio(ratio);
    const double seconds = double(clock.nsecsElapsed()) * 1e-9;
    return new ResultWindow(sv, im, result_title(d, im.width(), im.height(), seconds));
}
