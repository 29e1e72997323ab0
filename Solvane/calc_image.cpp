// Ray-traced images of the current view: the camera is copied once on the
// calling thread, then nbthr workers trace interleaved rows.
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include <system_error>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera_snapshot.h"
#include "Solvane/image_render.h"
#include "Solvane/ray_pencil.h"
#include "Solvane/result_window.h"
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

} // namespace

void RTracer::prepare_image(QImage* im, const CameraSnapshot& camera, int d)
{
    posLum = Vec3(glm::inverse(camera.modelview_matrix()) * SHADER_POSLUM);
    depth = d;
    snapshot = &camera;
    pencils.reset();
    if (index != nullptr)
        pencils = std::make_unique<ImagePencils>(*index, camera, im->width(), im->height(), posLum);
    // scanLine on a non-const image may detach it: do it here, never in a worker.
    rows.resize(size_t(im->height()));
    for (int y = 0; y < im->height(); ++y)
        rows[size_t(y)] = reinterpret_cast<std::uint32_t*>(im->scanLine(y));
}

void RTracer::trace_image(QImage* im, const CameraSnapshot& camera, int d)
{
    prepare_image(im, camera, d);
    std::vector<int> not_started;
    {
        Workers threads(nbthr);
        for (int t = 0; t < nbthr; ++t) {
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
    pencils.reset();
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
