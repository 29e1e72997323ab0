// Ray-traced images from the viewer in a real X server: the digit keys, the
// result windows, their saving, and the render tool's start-up view.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/app/image_key.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/result_window.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

class CalcImageTest : public ::testing::Test
{
protected:
    std::unique_ptr<SimpleViewer> viewer;
    std::unique_ptr<RTracer> rt;
    std::unique_ptr<SceneIndex> index;
    std::vector<QLabel*> windows;
    QSize framing_size;

    void SetUp() override
    {
        viewer = std::make_unique<SimpleViewer>(NOIR, 10.0f);
        viewer->setGeometry(10, 10, 800, 800);
        rt = std::make_unique<RTracer>(viewer.get());
        viewer->f_init = [this] {
            framing_size = QSize(viewer->camera()->screenWidth(), viewer->camera()->screenHeight());
            build_basic_scene(*rt);
            index = std::make_unique<SceneIndex>(rt->bvh);
            rt->index = index.get();
        };
        viewer->f_keyPress = [this](int key, Qt::KeyboardModifiers) {
            if (QLabel* window = show_image_for_key(*rt, key))
                windows.push_back(window);
        };
        testing::internal::CaptureStdout();
        viewer->show();
        const bool exposed = QTest::qWaitForWindowExposed(viewer.get());
        QTest::qWait(50);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(exposed);
        ASSERT_NE(rt->bvh, nullptr);
    }

    void TearDown() override
    {
        viewer.reset();
        rt.reset();
    }

    static QImage image_of(QLabel* window) { return static_cast<ResultWindow*>(window)->image; }
};

TEST_F(CalcImageTest, KeyTwoOpensAWindowOfTheViewersSizeTitledWithWhatItShows)
{
    QTest::keyClick(viewer.get(), Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    QLabel* window = windows[0];
    EXPECT_EQ(window->parent(), viewer.get());
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(rt->depth, 2);
    const QRegularExpression title(QString::fromUtf8(u8"^Ray traced \u00b7 depth 2 \u00b7 800 \u00d7 800 \u00b7 [0-9]+\\.[0-9]{2} s$"));
    EXPECT_TRUE(title.match(window->windowTitle()).hasMatch()) << window->windowTitle().toStdString();
    EXPECT_EQ(window->pixmap(Qt::ReturnByValue).size(), QSize(800, 800));
    EXPECT_EQ(image_of(window).size(), QSize(800, 800));
    EXPECT_EQ(window->size(), QSize(800, 800)) << "the whole image is in view";
    EXPECT_EQ(window->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB32), image_of(window));
    // Misses are opaque black; the scene is in the middle of the view.
    EXPECT_EQ(image_of(window).pixel(0, 0), 0xff000000u);
    EXPECT_NE(image_of(window).pixel(400, 400), 0xff000000u);
}

TEST_F(CalcImageTest, OnlyTheDigitsZeroToFourStartAnImageWhateverTheModifiers)
{
    for (const Qt::Key key : {Qt::Key_5, Qt::Key_6, Qt::Key_7, Qt::Key_8, Qt::Key_9, Qt::Key_A, Qt::Key_R, Qt::Key_F5})
        QTest::keyClick(viewer.get(), key);
    EXPECT_TRUE(windows.empty());
    EXPECT_TRUE(viewer->findChildren<QLabel*>().isEmpty());

    QTest::keyClick(viewer.get(), Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(rt->depth, 2);
    EXPECT_TRUE(windows[0]->windowTitle().contains(QStringLiteral("depth 2")));
}

TEST_F(CalcImageTest, TwoPressesOpenTwoWindowsAndTheFirstKeepsItsImage)
{
    QTest::keyClick(viewer.get(), Qt::Key_0);
    ASSERT_EQ(windows.size(), 1u);
    const QImage first = image_of(windows[0]);
    // Another view for the second image.
    viewer->camera()->setPosition(viewer->camera()->position() + qglviewer::Vec(3.0, 0.0, 0.0));
    QTest::keyClick(viewer.get(), Qt::Key_0);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_NE(windows[0], windows[1]);
    EXPECT_TRUE(windows[0]->isVisible() && windows[1]->isVisible());
    EXPECT_EQ(windows[0]->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB32), first);
    EXPECT_NE(image_of(windows[1]), first);
    EXPECT_EQ(viewer->findChildren<QLabel*>().size(), 2);
}

TEST_F(CalcImageTest, TheIdentityModelViewPutsTheLightAtItsEyeSpacePosition)
{
    viewer->camera()->setPosition(qglviewer::Vec(0.0, 0.0, 0.0));
    viewer->camera()->setOrientation(qglviewer::Quaternion());
    EXPECT_EQ(viewer->getCurrentModelViewMatrix(), Mat4(1.0f));
    QTest::keyClick(viewer.get(), Qt::Key_1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(rt->posLum, Vec3(300.0f, 1000.0f, 1000.0f));
}

// A sphere that notes the cursor each time a worker tests it.
class CursorProbe : public Sphere
{
public:
    CursorProbe() : Sphere(scale(0.01f), ROUGE, 0.0f, 0.0f) {}
    std::atomic<int> tests{0};
    std::atomic<int> waiting{0};

    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) override
    {
        const QCursor* cursor = QApplication::overrideCursor();
        ++tests;
        if (cursor != nullptr && cursor->shape() == Qt::WaitCursor)
            ++waiting;
        return Sphere::intersecte(O, D, I);
    }
};

TEST_F(CalcImageTest, TheCursorWaitsWhileTheImageIsComputed)
{
    auto* probe = new CursorProbe;
    rt->bvh->add_node(probe);
    rt->index = nullptr; // the walk itself tests the probe on every ray
    QTest::keyClick(viewer.get(), Qt::Key_0);
    ASSERT_GT(probe->tests.load(), 0);
    EXPECT_EQ(probe->waiting.load(), probe->tests.load());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CalcImageTest, TheStartUpViewEqualsTheRenderToolsDefaultView)
{
    // The viewer frames the scene before its camera learns the window's size.
    EXPECT_EQ(framing_size, QSize(kStartUpFramingWidth, kStartUpFramingHeight));
    qglviewer::Camera tool_camera;
    frame_start_up_view(tool_camera, 800, 800);
    const CameraSnapshot tool = CameraSnapshot::of(tool_camera);
    const CameraSnapshot shown = CameraSnapshot::of(*viewer->camera());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(tool.modelview[i], shown.modelview[i]) << i;
        EXPECT_EQ(tool.projection[i], shown.projection[i]) << i;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tool.viewport[i], shown.viewport[i]) << i;

    // The real tool draws the very pixels that key 2 shows.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString png = folder.filePath(QStringLiteral("b.png"));
    QProcess tool_run;
    tool_run.start(QCoreApplication::applicationDirPath() + QStringLiteral("/solvane_render"),
                   {"--scene", "basic", "--depth", "2", "--out", png});
    ASSERT_TRUE(tool_run.waitForFinished(60000));
    ASSERT_EQ(tool_run.exitCode(), 0) << tool_run.readAllStandardError().toStdString();
    QTest::keyClick(viewer.get(), Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    const QImage rendered(png);
    ASSERT_FALSE(rendered.isNull());
    EXPECT_TRUE(rendered.convertToFormat(QImage::Format_RGB32) == image_of(windows[0]));
}

class ResultWindowSaveTest : public CalcImageTest
{
protected:
    ResultWindow* window = nullptr;
    QTemporaryDir folder;
    std::vector<QString> reports;

    void SetUp() override
    {
        CalcImageTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        QTest::keyClick(viewer.get(), Qt::Key_0);
        ASSERT_EQ(windows.size(), 1u);
        window = static_cast<ResultWindow*>(windows[0]);
        window->report_failure = [this](const QString& message) { reports.push_back(message); };
    }

    QStringList folder_entries() const
    {
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

TEST_F(ResultWindowSaveTest, CtrlSSavesTheImageAsPng)
{
    const QString path = folder.filePath(QStringLiteral("saved.png"));
    window->ask_file_name = [path] { return path; };
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(folder_entries(), QStringList{"saved.png"});
    const QImage saved(path, "PNG");
    EXPECT_TRUE(saved.convertToFormat(QImage::Format_RGB32) == window->image);
}

TEST_F(ResultWindowSaveTest, AFailedSaveSaysWhyAndLeavesNoFile)
{
    const QString path = folder.filePath(QStringLiteral("missing/saved.png"));
    window->ask_file_name = [path] { return path; };
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].contains(path)) << reports[0].toStdString();
    EXPECT_TRUE(folder_entries().isEmpty());
}

TEST_F(ResultWindowSaveTest, NothingIsWrittenUnlessTheUserAsks)
{
    int asked = 0;
    window->ask_file_name = [&asked] {
        ++asked;
        return QString();
    };
    QTest::keyClick(window, Qt::Key_S);
    QTest::keyClick(window, Qt::Key_2);
    EXPECT_EQ(asked, 0);
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);  // then cancelled
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(folder_entries().isEmpty());
}

} // namespace
