// Frame times of the viewer's preview on the Menger scene: the real viewer
// with the entry's hooks, driven along three camera paths, batched and
// primitive by primitive in the same run; and the time from process start to
// the first frame on screen, in fresh processes of the same viewer.
//
// Prints per path
//   bench: preview <view> ms_per_frame=<f> fps=<f> triangles=<n> speedup=<ratio>
// (medians over the path's frames; speedup over the per-primitive path) and
//   bench: preview startup first_frame_s=<s> rss_mb=<n>
// (medians over a few start-ups). Where the time goes is noted beside: how
// long the draw hook's calls take to return (llvmpipe shades vertices, sets
// up and bins every triangle in the calling thread; its threads rasterise
// afterwards), where the frame's time goes after paintGL returns (to the
// start of Qt's composition, then to the frame on screen), the processor
// time of all the process's threads per frame
// (the GL's included; steadier than the clock on a shared machine), the same
// path without occlusion culling, frame by frame in turn with the culled
// one, and what a frame of nothing costs (clear, resolve of the samples,
// composition into the window, swap), which grows with the load.
// --batched-only skips the per-primitive frames and the start-ups.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/entry.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/preview/batched_preview.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

#include <QApplication>
#include <QEventLoop>
#include <QGLViewer/camera.h>
#include <QProcess>

namespace {

constexpr int kBatchedFrames = 60;
constexpr int kPerPrimitiveFrames = 4;
constexpr int kStartUps = 5;

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

long resident_kb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

// The program's window, made as its entry makes it.
struct Viewer
{
    SimpleViewer viewer{NOIR, 10.0f};
    RTracer rt{&viewer};
    std::unique_ptr<SceneIndex> index;
    ImageSaver preview_saver{&viewer};

    Viewer()
    {
        viewer.setGeometry(10, 10, 800, 800);
        install_hooks(viewer, rt, build_menger_scene, index, preview_saver, "solvane_bench_preview");
    }
};

// ------------------------------------------------------------ start-up

// In a fresh process: the viewer's first frame on screen, then exit.
int report_first_frame()
{
    Viewer v;
    bool drawn = false;
    const std::function<void()> draw = v.viewer.f_draw;
    v.viewer.f_draw = [&] {
        draw();
        drawn = v.rt.bvh != nullptr;
    };
    bool reported = false;
    QObject::connect(&v.viewer, &QOpenGLWidget::frameSwapped, [&] {
        if (!drawn || reported)
            return;
        reported = true;
        std::printf("first_frame_ns=%lld rss_kb=%ld\n", monotonic_ns(), resident_kb());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    v.viewer.show();
    return QApplication::exec();
}

void measure_start_up(const char* self)
{
    std::vector<double> seconds, megabytes;
    for (int run = 0; run < kStartUps; ++run) {
        QProcess child;
        const long long start = monotonic_ns();
        child.start(self, {"--first-frame"});
        child.waitForFinished(60000);
        long long frame_ns = 0;
        long rss_kb = 0;
        const QByteArray out = child.readAllStandardOutput();
        const int at = out.indexOf("first_frame_ns=");
        if (at < 0 || std::sscanf(out.constData() + at, "first_frame_ns=%lld rss_kb=%ld", &frame_ns, &rss_kb) != 2) {
            std::fprintf(stderr, "bench_preview: start-up run gave no frame: %s\n", out.constData());
            continue;
        }
        seconds.push_back(double(frame_ns - start) * 1e-9);
        megabytes.push_back(double(rss_kb) / 1024.0);
    }
    std::printf("bench: preview startup first_frame_s=%.3f rss_mb=%.0f\n", median(seconds), median(megabytes));
}

// ------------------------------------------------------------ camera paths

struct Path
{
    const char* name;
    // Places the camera at step i of n.
    std::function<void(qglviewer::Camera&, int, int, int i, int n)> place;
};

// From the start-up framing halfway to the scene's centre.
void zoom_at_start_up(qglviewer::Camera& camera, int width, int height, int i, int n)
{
    frame_start_up_view(camera, width, height);
    const qglviewer::Vec start = camera.position();
    camera.setPosition(start * (1.0 - 0.5 * double(i) / double(n)));
}

// Once round the vertical axis through the centre, from eye.
std::function<void(qglviewer::Camera&, int, int, int, int)> orbit_from(qglviewer::Vec eye)
{
    return [eye](qglviewer::Camera& camera, int width, int height, int i, int n) {
        const double angle = 2.0 * M_PI * double(i) / double(n);
        const qglviewer::Vec turned(eye.x * std::cos(angle) - eye.y * std::sin(angle),
                                    eye.x * std::sin(angle) + eye.y * std::cos(angle), eye.z);
        place_at_eye(camera, width, height, turned, qglviewer::Vec(0, 0, 0), qglviewer::Vec(0, 0, 1));
    };
}

struct FrameStats
{
    double ms = 0.0;
    double cpu_ms = 0.0;  // of all the process's threads, a mean
    long long triangles = 0;
    double draw_calls_ms = 0.0;
    // From the request to the end of paintGL (the draw calls); from there to
    // the composition (Qt resolves the samples, waiting for the GL's drawing
    // as far as the resolve needs it); the composition into the window and
    // the swap, which wait for whatever drawing is left.
    double paint_ms = 0.0;
    double to_compose_ms = 0.0;
    double compose_ms = 0.0;
};

// When the widget last finished painting, began to compose and was on screen.
class FrameMoments
{
public:
    std::chrono::steady_clock::time_point painted, composing, swapped;

    explicit FrameMoments(QGLViewer& viewer)
        : connections_{
              QObject::connect(&viewer, &QGLViewer::drawFinished, [this] { painted = now(); }),
              QObject::connect(&viewer, &QOpenGLWidget::aboutToCompose, [this] { composing = now(); }),
              QObject::connect(&viewer, &QOpenGLWidget::frameSwapped, [this] { swapped = now(); }),
          }
    {
    }
    ~FrameMoments()
    {
        for (const QMetaObject::Connection& c : connections_)
            QObject::disconnect(c);
    }
    FrameMoments(const FrameMoments&) = delete;
    FrameMoments& operator=(const FrameMoments&) = delete;

private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    QMetaObject::Connection connections_[3];
};

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Draw hook wrapped with a count of the triangles it sends and the time its
// calls take to return.
class TriangleCount
{
public:
    GLuint query = 0;
    GLuint last = 0;
    double last_draw_calls_ms = 0.0;

    std::function<void()> around(std::function<void()> draw)
    {
        return [this, draw] {
            if (query == 0)
                glGenQueries(1, &query);
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            const auto start = std::chrono::steady_clock::now();
            draw();
            last_draw_calls_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            glEndQuery(GL_PRIMITIVES_GENERATED);
        };
    }
    GLuint read()
    {
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &last);
        return last;
    }
};

double process_cpu_ms()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return 1e3 * double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-3 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Frames at `frames` evenly spaced steps of the path, each drawn by every
// one of draws in turn and timed from the request to repaint to the frame on
// screen (the widget's picture composed into the window and swapped).
std::vector<FrameStats> run_path(Viewer& v, TriangleCount& count, const Path& path, int frames,
                                 const std::vector<std::function<void()>>& draws)
{
    const size_t n = draws.size();
    std::vector<std::vector<double>> ms(n), triangles(n), draw_calls_ms(n), paint_ms(n), to_compose_ms(n),
        compose_ms(n);
    FrameMoments moments(v.viewer);
    std::vector<double> cpu_ms(n, 0.0);
    for (int f = 0; f < frames; ++f) {
        const int step = f * kBatchedFrames / frames;
        for (size_t d = 0; d < n; ++d) {
            v.viewer.f_draw = draws[d];
            path.place(*v.viewer.camera(), v.viewer.width(), v.viewer.height(), step, kBatchedFrames);
            QCoreApplication::processEvents();
            QEventLoop until_on_screen;
            const QMetaObject::Connection swapped =
                QObject::connect(&v.viewer, &QOpenGLWidget::frameSwapped, &until_on_screen, &QEventLoop::quit);
            const double cpu_start = process_cpu_ms();
            const auto start = std::chrono::steady_clock::now();
            v.viewer.update();
            until_on_screen.exec();
            v.viewer.makeCurrent();
            glFinish();
            const auto end = std::chrono::steady_clock::now();
            cpu_ms[d] += process_cpu_ms() - cpu_start;
            QObject::disconnect(swapped);
            ms[d].push_back(std::chrono::duration<double, std::milli>(end - start).count());
            triangles[d].push_back(double(count.read()));
            draw_calls_ms[d].push_back(count.last_draw_calls_ms);
            paint_ms[d].push_back(ms_between(start, moments.painted));
            to_compose_ms[d].push_back(ms_between(moments.painted, moments.composing));
            compose_ms[d].push_back(ms_between(moments.composing, moments.swapped));
        }
    }
    std::vector<FrameStats> stats;
    for (size_t d = 0; d < n; ++d)
        stats.push_back({median(ms[d]), cpu_ms[d] / double(frames), (long long)median(triangles[d]),
                         median(draw_calls_ms[d]), median(paint_ms[d]), median(to_compose_ms[d]),
                         median(compose_ms[d])});
    return stats;
}

void print_stages(const FrameStats& frame)
{
    std::printf("  (paintGL returns after %.2f ms; composition starts %.2f ms later; composition and swap take %.2f ms)\n",
                frame.paint_ms, frame.to_compose_ms, frame.compose_ms);
}

int measure_paths(bool batched_only)
{
    Viewer v;
    v.viewer.show();
    while (v.rt.bvh == nullptr || !v.viewer.isVisible())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();

    TriangleCount count;
    const std::function<void()> batched = count.around(v.viewer.f_draw);
    v.viewer.makeCurrent();
    BatchedPreview everything(v.rt.bvh);
    everything.occlusion_culling = false;
    const std::function<void()> unculled = count.around([&v, &everything] {
        everything.draw(v.viewer.getCurrentModelViewMatrix(), v.viewer.getCurrentProjectionMatrix());
    });
    const std::function<void()> per_primitive = count.around([&v] {
        Node::prim.set_matrices(v.viewer.getCurrentModelViewMatrix(), v.viewer.getCurrentProjectionMatrix());
        draw_prim_bvh(v.rt.bvh);
    });

    const Path paths[] = {
        {"start_up_zoom", zoom_at_start_up},
        {"orbit", orbit_from(qglviewer::Vec(20, -20, 14))},
        {"orbit_close", orbit_from(qglviewer::Vec(5, -7, 6))},
    };
    for (const Path& path : paths) {
        run_path(v, count, path, 3, {batched, unculled});  // shaders compiled, buffers touched
        const std::vector<FrameStats> both = run_path(v, count, path, kBatchedFrames, {batched, unculled});
        const FrameStats& fast = both[0];
        if (batched_only) {
            std::printf("bench: preview %s ms_per_frame=%.2f fps=%.1f triangles=%lld\n", path.name, fast.ms,
                        1000.0 / fast.ms, fast.triangles);
        } else {
            const FrameStats slow = run_path(v, count, path, kPerPrimitiveFrames, {per_primitive})[0];
            std::printf("bench: preview %s ms_per_frame=%.2f fps=%.1f triangles=%lld speedup=%.1f\n", path.name,
                        fast.ms, 1000.0 / fast.ms, fast.triangles, slow.ms / fast.ms);
            std::printf("  (per primitive on the same path: ms_per_frame=%.1f triangles=%lld)\n", slow.ms,
                        slow.triangles);
        }
        std::printf("  (draw calls return after %.2f ms; cpu_ms_per_frame=%.0f)\n", fast.draw_calls_ms, fast.cpu_ms);
        print_stages(fast);
        std::printf("  (without occlusion culling, in turn: ms_per_frame=%.2f triangles=%lld draw calls return after "
                    "%.2f ms; cpu_ms_per_frame=%.0f)\n",
                    both[1].ms, both[1].triangles, both[1].draw_calls_ms, both[1].cpu_ms);
        std::fflush(stdout);
    }
    const FrameStats empty = run_path(v, count, paths[1], kBatchedFrames, {count.around([] {})})[0];
    std::printf("  (a frame of nothing, clear to swap: ms_per_frame=%.2f cpu_ms_per_frame=%.0f)\n", empty.ms,
                empty.cpu_ms);
    print_stages(empty);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool first_frame = argc > 1 && std::string(argv[1]) == "--first-frame";
    QApplication app(argc, argv);
    SimpleViewer::init_gl(3, 3);
    if (first_frame)
        return report_first_frame();
    const bool batched_only = argc > 1 && std::string(argv[1]) == "--batched-only";
    const int status = measure_paths(batched_only);
    if (!batched_only)
        measure_start_up(argv[0]);
    return status;
}
