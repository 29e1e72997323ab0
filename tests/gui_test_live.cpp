// The live view in a real X server: R switches it on and off, a settled
// frame on screen is the digit key's image bit for bit, moving frames are
// blocks shown without smoothing, a camera change cancels the frame in
// flight, and closing during a frame is clean.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/entry.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/app/live_view.h"
#include "Solvane/app/scenes.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/result_window.h"
#include "Solvane/image/sample_accumulation.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/solvane.h"

#include <QGLViewer/camera.h>
#include <QGLViewer/manipulatedCameraFrame.h>

namespace {

// A guard against a hang, not a measure.
const int kPatienceMs = 120000;

class LiveViewTest : public ::testing::Test
{
protected:
    std::unique_ptr<RTracer> rt;
    std::unique_ptr<SceneIndex> index;
    std::unique_ptr<SimpleViewer> viewer;
    std::unique_ptr<LiveView> live;
    std::unique_ptr<ImageSaver> preview_saver;
    std::vector<QLabel*> windows;

    void start(const LiveRenderer::Options& options = LiveRenderer::Options())
    {
        viewer = std::make_unique<SimpleViewer>(NOIR, 10.0f);
        viewer->setGeometry(10, 10, 800, 800);
        rt = std::make_unique<RTracer>(viewer.get());
        live = std::make_unique<LiveView>(*viewer, *rt, options);
        preview_saver = std::make_unique<ImageSaver>(viewer.get());
        install_hooks(*viewer, *rt, build_menger_scene, index, *preview_saver, "test", live.get());
        testing::internal::CaptureStdout();
        viewer->show();
        const bool exposed = QTest::qWaitForWindowExposed(viewer.get());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(exposed);
        ASSERT_NE(rt->bvh, nullptr);
    }

    void TearDown() override
    {
        live.reset();
        preview_saver.reset();
        viewer.reset();
        index.reset();
        rt.reset();
    }

    QImage grab() { return viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32); }

    void press(Qt::Key key)
    {
        QTest::keyClick(viewer.get(), key);
        // The entry's key hook shows the image windows; find the new ones.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* result = dynamic_cast<ResultWindow*>(w))
                if (std::find(windows.begin(), windows.end(), result) == windows.end())
                    windows.push_back(result);
    }

    // Waits until the view on screen is the last one asked for, with `samples`
    // samples (0: any reduced frame).
    bool wait_for_shown(int samples)
    {
        return QTest::qWaitFor(
            [&] {
                const auto f = live->shown_frame();
                return f && f->view == live->view() && (samples == 0 ? f->block > 1 : f->samples == samples);
            },
            kPatienceMs);
    }

    // A drag with the left button, as the library's camera takes it.
    void drag(QPoint from, QPoint to, int steps)
    {
        QTest::mousePress(viewer.get(), Qt::LeftButton, Qt::NoModifier, from);
        for (int i = 1; i <= steps; ++i) {
            const QPoint p = from + (to - from) * i / steps;
            QMouseEvent move(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewer.get(), &move);
            QApplication::processEvents();
        }
        // The hand stops before it lets go: the library would keep a camera
        // released in motion spinning.
        QMouseEvent rest(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &rest);
        QTest::mouseRelease(viewer.get(), Qt::LeftButton, Qt::NoModifier, to);
    }
};

TEST_F(LiveViewTest, RIsFreeInTheLibraryAndTheHelpListsIt)
{
    start();
    for (int action = QGLViewer::DRAW_AXIS; action <= QGLViewer::SNAPSHOT_TO_CLIPBOARD; ++action)
        EXPECT_NE(viewer->shortcut(QGLViewer::KeyboardAction(action)), unsigned(Qt::Key_R)) << action;
    EXPECT_TRUE(viewer->keyboardString().contains("live ray-traced view"));
}

TEST_F(LiveViewTest, RShowsARayTracedFrameInsteadOfThePreviewAndBack)
{
    start();
    const QImage preview = grab();
    const QString preview_title = viewer->windowTitle();
    QTest::keyClick(viewer.get(), Qt::Key_R);
    ASSERT_TRUE(live->active());
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->shown_frame() != nullptr; }, kPatienceMs));
    const QImage traced = grab();
    EXPECT_NE(traced, preview);
    const QRegularExpression title(QString::fromUtf8(u8"^solvane \u2014 live \u00b7 depth 2 \u00b7 [0-9]+ fps"));
    EXPECT_TRUE(title.match(viewer->windowTitle()).hasMatch()) << viewer->windowTitle().toStdString();

    QTest::keyClick(viewer.get(), Qt::Key_R);
    EXPECT_FALSE(live->active());
    EXPECT_EQ(grab(), preview);
    EXPECT_EQ(viewer->windowTitle(), preview_title);
}

TEST_F(LiveViewTest, AfterADragTheSettledFrameIsTheDigitKeysImage)
{
    LiveRenderer::Options options;
    options.max_samples = 1;
    start(options);
    QTest::keyClick(viewer.get(), Qt::Key_R);
    const qglviewer::Vec before = viewer->camera()->position();
    drag(QPoint(400, 400), QPoint(520, 330), 12);
    ASSERT_GT((viewer->camera()->position() - before).norm(), 1.0) << "the drag turned the camera";
    ASSERT_TRUE(wait_for_shown(1));
    const QImage settled = grab();

    press(Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    const QImage key_image = static_cast<ResultWindow*>(windows[0])->image.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(settled.size(), key_image.size());
    EXPECT_EQ(settled, key_image);

    // Key 4 sets the live view's depth: it settles on key 4's image.
    press(Qt::Key_4);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(live->depth(), 4);
    ASSERT_TRUE(wait_for_shown(1));
    EXPECT_EQ(grab(), static_cast<ResultWindow*>(windows[1])->image.convertToFormat(QImage::Format_RGB32));
    EXPECT_TRUE(viewer->windowTitle().contains(QString::fromUtf8(u8"depth 4 \u00b7")));
}

TEST_F(LiveViewTest, SettledSamplesAreTheToolsImageOfAsManySamples)
{
    LiveRenderer::Options options;
    options.max_samples = 4;
    start(options);
    QTest::keyClick(viewer.get(), Qt::Key_R);
    ASSERT_TRUE(wait_for_shown(4));
    QImage expected(viewer->width(), viewer->height(), QImage::Format_RGB32);
    RTracer tool(nullptr);
    tool.bvh = rt->bvh;
    tool.index = rt->index;
    trace_samples(tool, expected, CameraSnapshot::of(*viewer->camera()), LiveView::kStartDepth, 4, RTracer::nbthr);
    EXPECT_EQ(grab(), expected);
}

TEST_F(LiveViewTest, MovingFramesAreBlocksScaledUpWithoutSmoothing)
{
    LiveRenderer::Options options;
    options.rest = std::chrono::hours(1); // the camera never rests in this test
    start(options);
    QTest::keyClick(viewer.get(), Qt::Key_R);
    drag(QPoint(400, 400), QPoint(300, 450), 6);
    ASSERT_TRUE(wait_for_shown(0));
    const auto frame = live->shown_frame();
    const int b = frame->block;
    const QImage shown = grab();
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            ASSERT_EQ(shown.pixel(x, y), frame->image.pixel(x / b, y / b)) << x << ", " << y << " of blocks of " << b;
}

// Workers are held at the first row of a moving frame; a second camera
// change cancels it, and the next frame on screen shows the newest camera.
TEST_F(LiveViewTest, ACameraChangeDuringAFrameCancelsIt)
{
    // One sample: once it is shown the renderer is idle and its hook may change.
    LiveRenderer::Options options;
    options.max_samples = 1;
    start(options);
    QTest::keyClick(viewer.get(), Qt::Key_R);
    ASSERT_TRUE(wait_for_shown(1));
    const std::uint64_t settled = live->view();

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t held_view = 0;
        bool released = false;
        bool held = false;

        void release()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    // Whatever happens below, the workers go free before the renderer does.
    struct Release
    {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->release(); }
    } release{gate};
    live->renderer()->before_row = [gate](std::uint64_t view, int) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (gate->held_view == 0 || view != gate->held_view)
            return;
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
    };
    {
        // The next view's frame is held at its first rows.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->held_view = settled + 1;
    }
    qglviewer::Camera& camera = *viewer->camera();
    camera.setPosition(camera.position() + qglviewer::Vec(3.0, 0.0, 0.0));
    // The next redraw hands the moved camera over.
    viewer->update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->view() != settled; }, kPatienceMs));
    ASSERT_EQ(live->view(), settled + 1);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return gate->held; }));
    }
    camera.setPosition(camera.position() + qglviewer::Vec(0.0, 3.0, 0.0));
    viewer->update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->view() != settled + 1; }, kPatienceMs));
    const std::uint64_t newest = live->view();
    gate->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->shown_frame()->view != settled; }, kPatienceMs));
    EXPECT_EQ(live->shown_frame()->view, newest) << "the held frame was never shown";
}

TEST_F(LiveViewTest, TogglingAndClosingDuringAFrameAreClean)
{
    start();
    QTest::keyClick(viewer.get(), Qt::Key_4);
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(viewer.get(), Qt::Key_R);
    EXPECT_TRUE(live->active());
    drag(QPoint(400, 400), QPoint(420, 380), 2);
    viewer->close();
    live.reset();
    viewer.reset();
}

} // namespace
