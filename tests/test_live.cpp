// The live view without a window: the sub-pixel pattern, the choice of the
// moving resolution, the worker pool, and the renderer's frames: the settled
// frame is the digit key's image, its samples the tool's, a new view cancels
// the frame in flight, and toggling or closing during a frame is clean.
#include <QImage>

#include <gtest/gtest.h>

#include "core_application.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Solvane/app/scenes.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/sample_accumulation.h"
#include "Solvane/image/sample_pattern.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/live/live_renderer.h"
#include "Solvane/live/moving_resolution.h"
#include "Solvane/live/frame_workers.h"
#include "Solvane/solvane.h"

// After the tracer headers, which bring GLEW in before any GL header.
#include <QGLViewer/camera.h>

namespace {

using qglviewer::Vec;

// A guard against a hang, not a measure: frames come in milliseconds.
const std::chrono::seconds kPatience(120);

TEST(SamplePattern, FirstSampleIsThePixelsOwnRayAndAllLieInThePixel)
{
    EXPECT_EQ(sample_offset(0).dx, 0.0);
    EXPECT_EQ(sample_offset(0).dy, 0.0);
    std::set<std::pair<double, double>> seen;
    for (int k = 0; k < kMaxSamples; ++k) {
        const SubPixelOffset o = sample_offset(k);
        EXPECT_GE(o.dx, -0.5);
        EXPECT_LT(o.dx, 0.5);
        EXPECT_GE(o.dy, -0.5);
        EXPECT_LT(o.dy, 0.5);
        seen.insert({o.dx, o.dy});
    }
    EXPECT_EQ(seen.size(), std::size_t(kMaxSamples));
}

// Every power-of-two prefix puts one sample in each cell of every grid of
// that many cells with power-of-two sides: 4 samples one in each quarter,
// also in four columns or four rows.
TEST(SamplePattern, EveryPowerOfTwoPrefixIsStratified)
{
    for (int log_n = 0; (1 << log_n) <= kMaxSamples; ++log_n) {
        const int n = 1 << log_n;
        for (int log_columns = 0; log_columns <= log_n; ++log_columns) {
            const int columns = 1 << log_columns;
            const int rows = n / columns;
            std::vector<int> hits(std::size_t(n), 0);
            for (int k = 0; k < n; ++k) {
                const SubPixelOffset o = sample_offset(k);
                const int cx = int((o.dx + 0.5) * columns);
                const int cy = int((o.dy + 0.5) * rows);
                ++hits[std::size_t(cy * columns + cx)];
            }
            for (int h : hits)
                EXPECT_EQ(h, 1) << n << " samples in " << columns << " x " << rows << " cells";
        }
    }
}

TEST(MovingResolution, SmallestBlockWithinTheBudgetHalvedByCancelledFrames)
{
    const int side = 800;
    // A pixel's cost such that a full frame takes `full` seconds.
    const struct
    {
        double full;
        int cancelled;
        int expected;
    } cases[] = {
        {0.0, 0, 8},          // nothing known yet: a cheap guess
        {0.02, 0, 2},         // even a full frame would fit, yet moving frames stay reduced
        {0.1, 0, 2},          // a quarter of it fits in 1/30 s
        {0.2, 0, 4},          // a quarter does not, a sixteenth does
        {0.2, 1, 4},          // 1/60 s: still 4
        {0.2, 2, 8},          // 1/120 s
        {3.0, 0, 16},         // 3 s / 256 = 12 ms
        {1000.0, 0, kLargestMovingBlock},
    };
    for (const auto& c : cases) {
        MovingResolution r;
        if (c.full > 0.0)
            r.record_frame(2, (long long)side * side, c.full);
        for (int i = 0; i < c.cancelled; ++i)
            r.record_moving_frame(false);
        EXPECT_EQ(r.block(side, side, 2), c.expected) << c.full << " s, " << c.cancelled << " cancelled";
    }
}

TEST(MovingResolution, DepthsKeepTheirOwnCostsAndShownFramesWinTheBudgetBack)
{
    MovingResolution r;
    r.record_frame(4, 800 * 800, 0.2);
    EXPECT_EQ(r.block(800, 800, 4), 4);
    EXPECT_EQ(r.block(800, 800, 0), 8) << "depth 0 is not known yet";
    r.record_moving_frame(false);
    r.record_moving_frame(false);
    EXPECT_EQ(r.block(800, 800, 4), 8);
    r.record_moving_frame(true);
    r.record_moving_frame(true);
    EXPECT_EQ(r.block(800, 800, 4), 4);
}

TEST(FrameWorkers, EveryRowOnceWithRowsInterleavedByWorker)
{
    FrameWorkers pool(3);
    ASSERT_EQ(pool.size(), 3);
    const int rows = 50;
    std::vector<std::thread::id> by_row(rows);
    std::vector<std::atomic<int>> count(rows);
    const std::atomic<bool> cancel{false};
    for (int frame = 0; frame < 3; ++frame) {
        for (auto& c : count)
            c = 0;
        const std::function<void(int)> row = [&](int y) {
            ++count[std::size_t(y)];
            by_row[std::size_t(y)] = std::this_thread::get_id();
        };
        EXPECT_TRUE(pool.run(rows, row, cancel));
        for (int y = 0; y < rows; ++y) {
            EXPECT_EQ(count[std::size_t(y)], 1) << y;
            EXPECT_EQ(by_row[std::size_t(y)], by_row[std::size_t(y % 3)]) << y;
        }
        EXPECT_NE(by_row[0], by_row[1]);
        EXPECT_NE(by_row[1], by_row[2]);
    }
}

TEST(FrameWorkers, ACancelledFrameStopsWithinOneRowPerWorker)
{
    FrameWorkers pool(4);
    std::atomic<bool> cancel{false};
    std::atomic<int> traced{0};
    const std::function<void(int)> row = [&](int) {
        ++traced;
        cancel = true;
    };
    EXPECT_FALSE(pool.run(1000, row, cancel));
    EXPECT_GE(traced.load(), 1);
    EXPECT_LE(traced.load(), pool.size());
}

TEST(FrameWorkers, WithoutThreadsTheCallerTracesTheRows)
{
    FrameWorkers pool(4, [](std::function<void()>) -> std::thread* {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_EQ(pool.size(), 0);
    int traced = 0;
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(pool.run(7, [&](int) { ++traced; }, cancel));
    EXPECT_EQ(traced, 7);
}

// A scene with its index, cameras of a small view, and the reference images.
class LiveRendererTest : public ::testing::Test
{
protected:
    static constexpr int kWidth = 96;
    static constexpr int kHeight = 80;
    static constexpr int kDepth = 2;

    RTracer rt{nullptr};
    std::unique_ptr<SceneIndex> index;

    void SetUp() override
    {
        build_menger_scene(rt);
        index = std::make_unique<SceneIndex>(rt.bvh);
        rt.index = index.get();
    }

    static CameraSnapshot start_up_camera()
    {
        qglviewer::Camera camera;
        frame_start_up_view(camera, kWidth, kHeight);
        return CameraSnapshot::of(camera);
    }

    static CameraSnapshot oblique_camera()
    {
        qglviewer::Camera camera;
        place_at_eye(camera, kWidth, kHeight, Vec(20, -20, 14), Vec(0, 0, 0), Vec(0, 0, 1));
        return CameraSnapshot::of(camera);
    }

    // The digit key's image of this camera, or the render tool's of N samples.
    QImage reference(const CameraSnapshot& camera, int depth, int samples)
    {
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        if (samples == 1)
            trace_image(rt, image, camera, depth);
        else
            trace_samples(rt, image, camera, depth, samples, RTracer::nbthr);
        return image;
    }

    std::unique_ptr<LiveRenderer> renderer(int max_samples, int threads = 3)
    {
        LiveRenderer::Options options;
        options.threads = threads;
        options.max_samples = max_samples;
        auto r = std::make_unique<LiveRenderer>(rt.bvh, index.get(), options);
        r->frame_ready = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++published;
            arrived.notify_all();
        };
        return r;
    }

    // Waits for a published frame that satisfies `done`.
    template <class Done>
    std::shared_ptr<const LiveFrame> wait_for(const LiveRenderer& r, Done done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::shared_ptr<const LiveFrame> frame;
        const bool ok = arrived.wait_for(lock, kPatience, [&] {
            frame = r.latest_frame();
            return frame && done(*frame);
        });
        return ok ? frame : nullptr;
    }

    void notify()
    {
        std::lock_guard<std::mutex> lock(mutex);
        arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    int published = 0;
};

TEST_F(LiveRendererTest, SettledFramesAreTheDigitKeysImageThenTheToolsSamples)
{
    const CameraSnapshot camera = start_up_camera();
    const QImage exact = reference(camera, kDepth, 1);
    const QImage four = reference(camera, kDepth, 4);
    ASSERT_NE(exact, four) << "four samples smooth some edge";

    std::unique_ptr<LiveRenderer> r = renderer(4);
    const std::uint64_t view = r->show_view(camera, kWidth, kHeight, kDepth, LiveRenderer::Motion::still);

    const auto first = wait_for(*r, [&](const LiveFrame& f) { return f.view == view; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->block, 1) << "a still camera gets the full resolution at once";
    if (first->samples == 1) {
        EXPECT_EQ(first->image, exact);
    }
    const auto settled = wait_for(*r, [&](const LiveFrame& f) { return f.view == view && f.samples == 4; });
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->image, four);
    EXPECT_EQ(settled->width, kWidth);
    EXPECT_EQ(settled->depth, kDepth);
}

TEST_F(LiveRendererTest, TheExactFrameOfEachCameraIsTheDigitKeysImage)
{
    std::unique_ptr<LiveRenderer> r = renderer(1);
    for (const CameraSnapshot& camera : {start_up_camera(), oblique_camera()})
        for (int depth : {0, 4}) {
            const std::uint64_t view = r->show_view(camera, kWidth, kHeight, depth, LiveRenderer::Motion::still);
            const auto frame = wait_for(*r, [&](const LiveFrame& f) { return f.view == view; });
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->samples, 1);
            EXPECT_EQ(frame->image, reference(camera, depth, 1)) << "depth " << depth;
        }
}

TEST_F(LiveRendererTest, AMovingCameraGetsBlocksOfThePixelsAtTheirCentres)
{
    LiveRenderer::Options options;
    options.threads = 2;
    options.rest = std::chrono::hours(1); // never at rest in this test
    LiveRenderer r(rt.bvh, index.get(), options);
    r.frame_ready = [this] { notify(); };
    const CameraSnapshot camera = oblique_camera();
    const std::uint64_t view = r.show_view(camera, kWidth, kHeight, 0, LiveRenderer::Motion::moving);
    const auto frame = wait_for(r, [&](const LiveFrame& f) { return f.view == view; });
    ASSERT_TRUE(frame);
    const int b = frame->block;
    ASSERT_GE(b, 2);
    EXPECT_EQ(frame->samples, 0);
    ASSERT_EQ(frame->image.width(), (kWidth + b - 1) / b);
    ASSERT_EQ(frame->image.height(), (kHeight + b - 1) / b);
    const QImage exact = reference(camera, 0, 1);
    for (int j = 0; j < frame->image.height(); ++j)
        for (int i = 0; i < frame->image.width(); ++i)
            ASSERT_EQ(frame->image.pixel(i, j),
                      exact.pixel(std::min(i * b + b / 2, kWidth - 1), std::min(j * b + b / 2, kHeight - 1)))
                << i << ", " << j;
}

// Workers are held at the first row of the first view's frame until the
// second view is shown: the first frame must end at once and never appear.
TEST_F(LiveRendererTest, ANewViewCancelsTheFrameInFlightWithinARowPerWorker)
{
    std::unique_ptr<LiveRenderer> r = renderer(1, 3);
    std::mutex gate;
    std::condition_variable gate_changed;
    bool released = false;
    int rows_of_first = 0;
    int waiting = 0;
    std::uint64_t first = 0;
    std::vector<std::uint64_t> views_published;

    r->before_row = [&](std::uint64_t view, int) {
        std::unique_lock<std::mutex> lock(gate);
        if (view != first)
            return;
        ++rows_of_first;
        ++waiting;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return released; });
    };
    r->frame_ready = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            views_published.push_back(r->latest_frame()->view);
        }
        arrived.notify_all();
    };
    {
        std::lock_guard<std::mutex> lock(gate);
        first = r->show_view(start_up_camera(), kWidth, kHeight, 4, LiveRenderer::Motion::still);
    }
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(gate_changed.wait_for(lock, kPatience, [&] { return waiting == r->threads(); }));
    }
    const CameraSnapshot second_camera = oblique_camera();
    const std::uint64_t second = r->show_view(second_camera, kWidth, kHeight, 4, LiveRenderer::Motion::still);
    {
        std::lock_guard<std::mutex> lock(gate);
        released = true;
    }
    gate_changed.notify_all();

    const auto frame = wait_for(*r, [&](const LiveFrame& f) { return f.view == second; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image, reference(second_camera, 4, 1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(views_published, std::vector<std::uint64_t>{second}) << "the first view's frame was never shown";
    std::lock_guard<std::mutex> gate_lock(gate);
    EXPECT_EQ(rows_of_first, r->threads()) << "each worker finished the row it had begun, and no other";
}

// Toggling off and on, new views and the renderer's end, all while frames
// are in flight: no frame of a paused view appears, and nothing is left running.
TEST_F(LiveRendererTest, TogglingAndClosingDuringAFrameAreClean)
{
    const CameraSnapshot cameras[] = {start_up_camera(), oblique_camera()};
    for (int round = 0; round < 6; ++round) {
        std::unique_ptr<LiveRenderer> r = renderer(16, 2 + round % 3);
        std::atomic<int> rows{0};
        r->before_row = [&](std::uint64_t, int) { ++rows; };
        for (int i = 0; i < 3; ++i) {
            r->show_view(cameras[i % 2], kWidth, kHeight, round % 5,
                         i % 2 ? LiveRenderer::Motion::moving : LiveRenderer::Motion::still);
            while (rows.load() == 0)
                std::this_thread::yield();
            r->pause();
            rows = 0;
            r->show_view(cameras[(i + 1) % 2], kWidth, kHeight, 3, LiveRenderer::Motion::still);
            while (rows.load() == 0)
                std::this_thread::yield();
            rows = 0;
        }
        // Gone with a frame in flight.
        r.reset();
    }
}

TEST_F(LiveRendererTest, OneWorkerTracesTheSameFrame)
{
    LiveRenderer::Options options;
    options.threads = 1;
    options.max_samples = 1;
    LiveRenderer r(rt.bvh, index.get(), options);
    r.frame_ready = [this] { notify(); };
    const CameraSnapshot camera = oblique_camera();
    const std::uint64_t view = r.show_view(camera, kWidth, kHeight, 1, LiveRenderer::Motion::still);
    const auto frame = wait_for(r, [&](const LiveFrame& f) { return f.view == view; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image, reference(camera, 1, 1));
}

} // namespace

namespace {

int channel_difference(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Whether the footprint of pixel (x, y), the square of its samples, holds an
// edge, seen in an image of `scale` times the resolution: two colours there
// that differ by more than a gradient of smooth shading makes.
bool footprint_has_edge(const QImage& fine, int scale, int x, int y)
{
    int lo[3] = {255, 255, 255};
    int hi[3] = {0, 0, 0};
    for (int fy = scale * y - scale / 2; fy < scale * y + scale / 2; ++fy)
        for (int fx = scale * x - scale / 2; fx < scale * x + scale / 2; ++fx) {
            if (fx < 0 || fy < 0 || fx >= fine.width() || fy >= fine.height())
                continue;
            const QRgb p = fine.pixel(fx, fy);
            const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], c[i]);
                hi[i] = std::max(hi[i], c[i]);
            }
        }
    return hi[0] - lo[0] > 16 || hi[1] - lo[1] > 16 || hi[2] - lo[2] > 16;
}

// Four samples change a pixel by more than a few levels only where its
// footprint holds an edge, found in an image of four times the resolution;
// inside the surfaces they leave the image as it was, and they do smooth edges.
TEST(AntiAliasing, FourSamplesDifferFromOneOnlyWhereEdgesAre)
{
    const int side = 200;
    const int scale = 8;
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    rt.index = &index;
    qglviewer::Camera camera;
    frame_start_up_view(camera, side, side);
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);
    qglviewer::Camera fine_camera;
    frame_start_up_view(fine_camera, side * scale, side * scale);
    const CameraSnapshot fine_snapshot = CameraSnapshot::of(fine_camera);
    // Without reflections: the mirror spheres shrink the scene into detail
    // finer than any edge map would resolve.
    for (int depth : {0}) {
        QImage one(side, side, QImage::Format_RGB32);
        QImage four(side, side, QImage::Format_RGB32);
        QImage fine(side * scale, side * scale, QImage::Format_RGB32);
        trace_image(rt, one, snapshot, depth);
        trace_samples(rt, four, snapshot, depth, 4, RTracer::nbthr);
        trace_image(rt, fine, fine_snapshot, depth);
        int edges_changed = 0;
        int flat_changed = 0;
        int flat = 0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                // More than truncation and a pixel's worth of smooth shading.
                const bool changed = channel_difference(one.pixel(x, y), four.pixel(x, y)) > 4;
                if (footprint_has_edge(fine, scale, x, y)) {
                    edges_changed += changed;
                } else {
                    ++flat;
                    flat_changed += changed;
                }
            }
        EXPECT_EQ(flat_changed, 0) << "depth " << depth << ", of " << flat << " pixels without an edge";
        EXPECT_GT(edges_changed, side) << "depth " << depth;
    }
}

} // namespace
