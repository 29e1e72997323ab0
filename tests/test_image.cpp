// The image computation without a window: pixel conversion, rows by worker,
// workers that cannot start, and images that do not depend on the threads.
#include <QColor>
#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "core_application.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/worker_pool.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

// After the tracer headers, which bring GLEW in before any GL header.
#include <QGLViewer/camera.h>

namespace {

using qglviewer::Vec;

const std::uint32_t kMarker = 0xff010203u;

TEST(PixelConversion, ChannelsTruncateAndNaNBecomesZero)
{
    const struct
    {
        float channel;
        int expected;
    } cases[] = {
        {1.0f, 255}, {0.65f, 165}, {0.5f, 127}, {0.3f, 76}, {0.999f, 254}, {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {-0.25f, 0}, {1.5f, 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(channel_8bit(c.channel), c.expected) << c.channel;
}

TEST(PixelConversion, PixelsAreOpaqueAndPackedAsQColorPacksThem)
{
    EXPECT_EQ(pixel_value(Vec3(0.0f)), 0xff000000u);
    EXPECT_EQ(pixel_value(Vec3(1.0f, 0.5f, 0.3f)), QColor(255, 127, 76, 255).rgb());
    EXPECT_EQ(pixel_value(Vec3(0.65f, std::nanf(""), 0.999f)), QColor(165, 0, 254, 255).rgb());
}

struct SceneCase
{
    std::string name;
    void (*build)(RTracer&);
    int depth;
};

// A scene, its index and the viewer's start-up camera at a small size.
class ImageTest : public ::testing::TestWithParam<SceneCase>
{
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;


    void SetUp() override
    {
        GetParam().build(rt);
        index = std::make_unique<SceneIndex>(rt.bvh);
        rt.index = index.get();
        frame_start_up_view(camera, kWidth, kHeight);
        // Turned a little, so the floor and the sponges' sides are in view.
        camera.setOrientation(qglviewer::Quaternion(Vec(1.0, 0.2, 0.1), 0.9));
        camera.showEntireScene();
        snapshot = CameraSnapshot::of(camera);
    }

    QImage traced(const std::function<std::thread*(std::function<void()>)>& starter = nullptr,
                  int workers = RTracer::nbthr, std::atomic<int>* rows_done = nullptr)
    {
        RTracer other(nullptr);
        other.bvh = rt.bvh;
        other.index = rt.index;
        QImage im(kWidth, kHeight, QImage::Format_RGB32);
        im.fill(kMarker);
        ImageComputation image(other, im, snapshot, GetParam().depth);
        if (starter)
            image.start_worker = starter;
        image.workers = workers;
        image.rows_done = rows_done;
        image.run();
        return im;
    }

    // The pixel loop written the plain way: the library's unprojection and QColor.
    QImage traced_the_plain_way()
    {
        QImage im(kWidth, kHeight, QImage::Format_RGB32);
        const ImageComputation light_and_depth(rt, im, snapshot, GetParam().depth);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const Vec Pq = camera.unprojectedCoordinatesOf(Vec(x, y, 0));
                const Vec Qq = camera.unprojectedCoordinatesOf(Vec(x, y, 1));
                const Vec3 P(float(Pq.x), float(Pq.y), float(Pq.z));
                const Vec3 D(float(Qq.x - Pq.x), float(Qq.y - Pq.y), float(Qq.z - Pq.z));
                const Vec3 C = rt.ColorRayBVH(P, D, rt.depth);
                im.setPixel(x, y, QColor(int(255.0f * C.r), int(255.0f * C.g), int(255.0f * C.b), 255).rgb());
            }
        }
        return im;
    }

    RTracer rt{nullptr};
    std::unique_ptr<SceneIndex> index;
    qglviewer::Camera camera;
    CameraSnapshot snapshot{};
};


std::thread* refuse_to_start(std::function<void()>)
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_P(ImageTest, EqualsThePlainPixelLoopThroughTheLibraryCamera)
{
    const QImage image = traced();
    const QImage plain = traced_the_plain_way();
    EXPECT_TRUE(image == plain);
    // Not a blank picture: the scene is in view and some rays miss it.
    int black = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            black += image.pixel(x, y) == 0xff000000u;
    EXPECT_GT(black, 0);
    EXPECT_LT(black, kWidth * kHeight);
}

TEST_P(ImageTest, IsTheSameWhateverThreadsComputeItAndFromRunToRun)
{
    const QImage eight_workers = traced();
    EXPECT_TRUE(traced() == eight_workers) << "second run";
    // No worker starts: every row is computed on the calling thread.
    EXPECT_TRUE(traced(refuse_to_start) == eight_workers) << "one thread";
    // Every other worker fails to start.
    int attempts = 0;
    const QImage half = traced([&attempts](std::function<void()> body) -> std::thread* {
        if (attempts++ % 2 == 1)
            return refuse_to_start(body);
        return new std::thread(std::move(body));
    });
    EXPECT_EQ(attempts, int(RTracer::nbthr));
    EXPECT_TRUE(half == eight_workers) << "half the workers";
}

// A pool's workers start once and serve every later image, whatever its
// size; a worker that could not start leaves its rows to the calling thread
// for every image.
TEST_P(ImageTest, ThePoolsWorkersStartOnceAndServeEveryImage)
{
    const QImage reference = traced();
    int starts = 0;
    const std::unique_ptr<WorkerPool> pool = make_image_workers([&starts](std::function<void()> body) {
        if (starts++ == 3)
            return refuse_to_start(body);
        return new std::thread(std::move(body));
    });
    EXPECT_EQ(starts, int(RTracer::nbthr));
    RTracer other(nullptr);
    other.bvh = rt.bvh;
    other.index = rt.index;
    for (int image = 0; image < 3; ++image) {
        for (const QSize size : {QSize(kWidth, kHeight), QSize(5, 3), QSize(1, 1)}) {
            QImage im(size, QImage::Format_RGB32);
            im.fill(kMarker);
            ImageComputation(other, im, snapshot, GetParam().depth).run(*pool);
            if (size == reference.size()) {
                EXPECT_TRUE(im == reference) << "image " << image;
                continue;
            }
            for (int y = 0; y < im.height(); ++y)
                for (int x = 0; x < im.width(); ++x)
                    EXPECT_NE(im.pixel(x, y), kMarker) << "image " << image << " at " << x << "," << y;
        }
    }
    EXPECT_EQ(starts, int(RTracer::nbthr));
}

TEST_P(ImageTest, AnyNumberOfWorkersDrawsTheSameImageAndCountsEveryRow)
{
    const QImage eight_workers = traced();
    for (const int workers : {1, 3, 13, kHeight + 5}) {
        std::atomic<int> rows_done{0};
        EXPECT_TRUE(traced(nullptr, workers, &rows_done) == eight_workers) << workers << " workers";
        EXPECT_EQ(rows_done.load(), kHeight) << workers << " workers";
    }
}

TEST_P(ImageTest, WorkerTComputesTheRowsThatLeaveTWhenDividedByEight)
{
    const QImage reference = traced();
    for (int t = 0; t < RTracer::nbthr; ++t) {
        QImage im(kWidth, kHeight, QImage::Format_RGB32);
        im.fill(kMarker);
        ImageComputation(rt, im, snapshot, GetParam().depth).trace_rows(t);
        for (int y = 0; y < kHeight; ++y) {
            const bool own = y % RTracer::nbthr == t;
            for (int x = 0; x < kWidth; ++x) {
                const std::uint32_t expected = own ? reference.pixel(x, y) : kMarker;
                ASSERT_EQ(im.pixel(x, y), expected) << "worker " << t << " pixel " << x << "," << y;
            }
        }
    }
}

// The live view's and the anti-aliased image's first sample: a row's colours
// at once, before and after the pencils are made, on a width whose last run
// is short, each the pixel's colour_at to the bit (no pixel rounding hides it).
TEST_P(ImageTest, ARowsColoursAreEachPixelsOwnToTheBit)
{
    QImage im(kWidth - 3, kHeight, QImage::Format_RGB32);
    ImageComputation image(rt, im, snapshot, GetParam().depth);
    std::unique_ptr<ImagePencils> pencils;
    for (const bool with_pencils : {false, true}) {
        if (with_pencils)
            for (const auto& part : image.plan_pencils(pencils, nullptr))
                part();
        for (int y = 0; y < kHeight; ++y) {
            // No colour is negative: a pixel left unwritten shows.
            std::vector<Vec3> row(std::size_t(im.width()), Vec3(-1.0f));
            image.colours_of_row(y, row.data());
            for (int x = 0; x < im.width(); ++x) {
                const Vec3 expected = image.colour_at(x, y);
                ASSERT_EQ(std::memcmp(&row[std::size_t(x)], &expected, sizeof(Vec3)), 0)
                    << "pixel " << x << "," << y << (with_pencils ? " with pencils" : " without pencils");
            }
        }
    }
}

const SceneCase kScenes[] = {
    {"basic_depth0", build_basic_scene, 0},
    {"basic_depth2", build_basic_scene, 2},
    {"menger_depth0", build_menger_scene, 0},
    {"menger_depth2", build_menger_scene, 2},
};

INSTANTIATE_TEST_SUITE_P(Scenes, ImageTest, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });


TEST(ImageEdge, ImagesLowerThanTheWorkerCountAndEmptyImagesAreComplete)
{
    RTracer rt(nullptr);
    build_basic_scene(rt);
    for (const QSize size : {QSize(9, 5), QSize(1, 1), QSize(0, 0), QSize(7, 0)}) {
        qglviewer::Camera camera;
        frame_start_up_view(camera, std::max(size.width(), 1), std::max(size.height(), 1));
        const CameraSnapshot snapshot = CameraSnapshot::of(camera);
        QImage im(size, QImage::Format_RGB32);
        im.fill(kMarker);
        trace_image(rt, im, snapshot, 0);
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x)
                EXPECT_NE(im.pixel(x, y), kMarker) << size.width() << "x" << size.height() << " at " << x << "," << y;
    }
}

TEST(ImageEdge, TheLightSitsAtItsEyeSpacePositionCarriedIntoTheWorld)
{
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const int viewport[4] = {0, 4, 4, -4};
    RTracer rt(nullptr);
    QImage im(4, 4, QImage::Format_RGB32);
    const CameraSnapshot still = CameraSnapshot::from_matrices(identity, identity, viewport);
    ImageComputation(rt, im, still, 3);
    EXPECT_EQ(rt.posLum, Vec3(300.0f, 1000.0f, 1000.0f));
    EXPECT_EQ(rt.depth, 3);

    // A camera moved by (1, 2, 3) carries the light with it.
    const double moved[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1};
    const CameraSnapshot carried = CameraSnapshot::from_matrices(moved, identity, viewport);
    ImageComputation(rt, im, carried, 0);
    EXPECT_EQ(rt.posLum, Vec3(301.0f, 1002.0f, 1003.0f));
}

TEST(ImageEdge, AnEyeLooksAtItsTargetWithItsUpVector)
{
    const struct
    {
        Vec eye, target, up;
    } cases[] = {
        {Vec(10, 0, 0), Vec(0, 0, 0), Vec(0, 0, 1)},
        {Vec(3, -14, 6), Vec(0, 1, 2), Vec(0, 0, 1)},
        {Vec(-5, 5, -5), Vec(1, 1, 1), Vec(1, 0, 0)},
    };
    for (const auto& c : cases) {
        qglviewer::Camera camera;
        place_at_eye(camera, 200, 100, c.eye, c.target, c.up);
        const Vec view = (c.target - c.eye).unit();
        EXPECT_NEAR((camera.position() - c.eye).norm(), 0.0, 1e-9);
        EXPECT_NEAR((camera.viewDirection() - view).norm(), 0.0, 1e-9);
        // The up vector is the given one made square to the line of sight.
        const Vec expected_up = (c.up - (c.up * view) * view).unit();
        EXPECT_NEAR((camera.upVector() - expected_up).norm(), 0.0, 1e-9);
        // Projection reads the matrices cached by the last computation.
        camera.computeModelViewMatrix();
        camera.computeProjectionMatrix();
        const Vec centre = camera.projectedCoordinatesOf(c.target);
        EXPECT_NEAR(centre.x, 100.0, 1e-6);
        EXPECT_NEAR(centre.y, 50.0, 1e-6);
        // The scene sphere lies between the clipping planes.
        EXPECT_LT(camera.zNear(), (c.eye.norm() - 10.0 > 0 ? c.eye.norm() - 10.0 : 1.0));
        EXPECT_GT(camera.zFar(), c.eye.norm() + 10.0 - 1e-9);
    }
}

} // namespace
