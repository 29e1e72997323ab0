// The live view's frame rates, headless: a scripted orbit of 120 cameras
// around the start-up view of the Menger scene at 800 x 800, through the live
// renderer as the viewer drives it, at depth 0 and 4, on all hardware
// threads and on two.
//   full_fps    full-resolution frames a second, each camera still (its
//               exact frame, the one the digit key gives);
//   moving_fps  frames a second while moving, at the blocks the renderer
//               chooses, which settle at `block`;
//   overhead    processor time of a full live frame over that of the digit
//               key's image computation of the same cameras, measured in
//               the same run: what a live frame costs beyond its image;
//   overhead_same_threads  the same against an image computation with as
//               many workers as the live view, so that only the live
//               machinery is weighed, not the cost of more threads.
// One line a case: bench: live <depth> full_fps=... moving_fps=... block=...
// overhead=... threads=N, then the image computation's own rate.

#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Solvane/app/scenes.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/worker_pool.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/live/live_renderer.h"
#include "Solvane/solvane.h"

// After the project headers: GLEW must come before the GL headers.
#include <QGLViewer/camera.h>
#include <QGLViewer/manipulatedCameraFrame.h>

namespace {

constexpr int kSize = 800;
constexpr int kCameras = 120;

// The start-up view turned about its own vertical axis through the scene's
// centre, 3 degrees a step: a full turn.
std::vector<CameraSnapshot> orbit()
{
    qglviewer::Camera start;
    frame_start_up_view(start, kSize, kSize);
    std::vector<CameraSnapshot> cameras;
    for (int k = 0; k < kCameras; ++k) {
        qglviewer::Camera camera(start);
        const double angle = 2.0 * 3.14159265358979323846 * k / kCameras;
        qglviewer::Quaternion turn(qglviewer::Vec(0.0, 1.0, 0.0), angle);
        camera.frame()->rotateAroundPoint(turn, qglviewer::Vec(0.0, 0.0, 0.0));
        cameras.push_back(CameraSnapshot::of(camera));
    }
    return cameras;
}

double process_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cost
{
    double wall = 0.0;
    double processor = 0.0;
};

// The image computation of every camera on `pool`: the process's pool of
// the digit keys, or one with as many workers as the live view.
Cost image_computation(RTracer& rt, const std::vector<CameraSnapshot>& cameras, int depth, WorkerPool& pool)
{
    QImage image(kSize, kSize, QImage::Format_RGB32);
    const double wall = wall_seconds();
    const double processor = process_seconds();
    for (const CameraSnapshot& camera : cameras)
        trace_image(rt, image, camera, depth, pool);
    return Cost{wall_seconds() - wall, process_seconds() - processor};
}

// Shows each camera to the renderer once its frame of the one before is in.
class OrbitDriver
{
public:
    OrbitDriver(RTracer& rt, int threads, int max_samples)
    {
        LiveRenderer::Options options;
        options.threads = threads;
        options.max_samples = max_samples;
        renderer_ = std::make_unique<LiveRenderer>(rt.bvh, rt.index, options);
        renderer_->frame_ready = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            arrived_.notify_all();
        };
    }

    int threads() const { return renderer_->threads(); }

    // Returns the cost of the whole orbit and the block of its last frame.
    Cost run(const std::vector<CameraSnapshot>& cameras, int depth, LiveRenderer::Motion motion, int& block)
    {
        const double wall = wall_seconds();
        const double processor = process_seconds();
        for (const CameraSnapshot& camera : cameras) {
            const std::uint64_t view = renderer_->show_view(camera, kSize, kSize, depth, motion);
            std::unique_lock<std::mutex> lock(mutex_);
            arrived_.wait(lock, [&] {
                const auto f = renderer_->latest_frame();
                return f && f->view == view;
            });
            block = renderer_->latest_frame()->block;
        }
        const Cost cost{wall_seconds() - wall, process_seconds() - processor};
        renderer_->pause();
        return cost;
    }

private:
    std::unique_ptr<LiveRenderer> renderer_;
    std::mutex mutex_;
    std::condition_variable arrived_;
};

void bench_case(RTracer& rt, const std::vector<CameraSnapshot>& cameras, int depth, int threads)
{
    // The exact frame only: further samples of a camera the orbit leaves at
    // once would be cancelled work, not the cost of a frame.
    OrbitDriver full(rt, threads, 1);
    int block = 1;
    full.run(cameras, depth, LiveRenderer::Motion::still, block); // warm up
    const Cost live = full.run(cameras, depth, LiveRenderer::Motion::still, block);
    const Cost image = image_computation(rt, cameras, depth, shared_image_workers());
    // The same work spread as the live view spreads it: what the live
    // machinery costs, apart from what more threads cost.
    const std::unique_ptr<WorkerPool> as_many = make_image_workers(start_thread, full.threads());
    const Cost image_as_many = image_computation(rt, cameras, depth, *as_many);

    OrbitDriver moving(rt, threads, 16);
    moving.run(cameras, depth, LiveRenderer::Motion::moving, block); // the blocks settle
    const Cost motion = moving.run(cameras, depth, LiveRenderer::Motion::moving, block);

    std::printf("bench: live %d full_fps=%.1f moving_fps=%.1f block=%d overhead=%.2f threads=%d image_fps=%.1f "
                "overhead_same_threads=%.2f\n",
                depth, kCameras / live.wall, kCameras / motion.wall, block, live.processor / image.processor,
                full.threads(), kCameras / image.wall, live.processor / image_as_many.processor);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    rt.index = &index;
    const std::vector<CameraSnapshot> cameras = orbit();
    const unsigned hardware = std::thread::hardware_concurrency();
    std::printf("live view: %d cameras at %dx%d, the image computation on %d workers, %u hardware threads\n",
                kCameras, kSize, kSize, RTracer::nbthr, hardware);
    for (int threads : {0, 2})
        for (int depth : {0, 4})
            bench_case(rt, cameras, depth, threads);
    return 0;
}
