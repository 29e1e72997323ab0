// The entry's hooks in a real viewer: the scene is built once, also when the
// viewer gets a new GL context, and the preview draws it in each context;
// the help (H) documents the program's keys, and Ctrl+S saves the preview.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "modal_guard.h"

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/entry.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/image/result_window.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

int builds = 0;

void counting_basic_scene(RTracer& rt)
{
    ++builds;
    build_basic_scene(rt);
}

int lit_pixels(const QImage& frame)
{
    int count = 0;
    for (int y = 0; y < frame.height(); y += 4)
        for (int x = 0; x < frame.width(); x += 4)
            count += (frame.pixel(x, y) & 0xffffffu) != 0;
    return count;
}

TEST(EntryHooks, BuildTheSceneOnceAcrossGLContexts)
{
    builds = 0;
    SimpleViewer viewer(NOIR, 10.0f);
    viewer.setGeometry(10, 10, 800, 800);
    RTracer rt(&viewer);
    std::unique_ptr<SceneIndex> index;
    ImageSaver preview_saver(&viewer);
    install_hooks(viewer, rt, counting_basic_scene, index, preview_saver, "test");

    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    ASSERT_EQ(builds, 1);
    ASSERT_NE(rt.bvh, nullptr);
    // Made after the first frame, in the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rt.index != nullptr; }));
    EXPECT_EQ(rt.index, index.get());
    BVH* const scene = rt.bvh;
    EXPECT_GT(lit_pixels(viewer.grabFramebuffer()), 0);

    // Moving the widget into another window gives it a new context.
    QWidget other;
    other.resize(800, 800);
    viewer.setParent(&other);
    viewer.setGeometry(0, 0, 800, 800);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    const QImage frame = viewer.grabFramebuffer();
    viewer.setParent(nullptr);

    EXPECT_EQ(builds, 1);
    EXPECT_EQ(rt.bvh, scene);
    EXPECT_GT(lit_pixels(frame), 0) << "the new context draws the scene too";
    EXPECT_FALSE(viewer.start_failed());
}

class EntryKeysTest : public ::testing::Test
{
protected:
    SimpleViewer viewer{NOIR, 10.0f};
    RTracer rt{&viewer};
    std::unique_ptr<SceneIndex> index;
    ImageSaver preview_saver{&viewer};

    void SetUp() override
    {
        viewer.setGeometry(10, 10, 800, 800);
        install_hooks(viewer, rt, build_basic_scene, index, preview_saver, "solvane");
        testing::internal::CaptureStdout();
        viewer.show();
        const bool exposed = QTest::qWaitForWindowExposed(&viewer);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(exposed);
        ASSERT_NE(rt.bvh, nullptr);
    }

    void TearDown() override
    {
        for (QLabel* window : viewer.findChildren<QLabel*>())
            delete window;
    }
};

TEST_F(EntryKeysTest, TheHelpWindowDocumentsTheProgramsKeys)
{
    QTest::keyClick(&viewer, Qt::Key_H);
    QTabWidget* help = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* tabs = qobject_cast<QTabWidget*>(window); tabs != nullptr && tabs->isVisible())
            help = tabs;
    ASSERT_NE(help, nullptr) << "H shows no help window";
    auto* first_page = qobject_cast<QTextEdit*>(help->widget(0));
    ASSERT_NE(first_page, nullptr);
    const QString page = first_page->toPlainText();
    EXPECT_TRUE(page.startsWith(QStringLiteral("solvane"))) << page.toStdString();
    for (const char* words : {"ray-trace the view with 0 to 4 levels", "Ctrl+S", "save the preview", "Escape"})
        EXPECT_TRUE(page.contains(QLatin1String(words))) << words;
    EXPECT_TRUE(page.contains(QString::fromLatin1(kResultWindowKeys))) << "the image windows' keys";

    const QString keys = viewer.keyboardString();
    for (int depth = 0; depth <= 4; ++depth)
        EXPECT_TRUE(keys.contains(QStringLiteral("with depth %1").arg(depth))) << depth;
    EXPECT_TRUE(keys.contains(QStringLiteral("Saves the preview")));
    help->close();
}

// The library's axis and grid need calls that a core profile lacks and its
// stereo only says this display has none: those keys are unbound, and
// Ctrl+S is the program's save, not the library's snapshot dialog.
TEST_F(EntryKeysTest, KeysThatWouldDoNothingOrOnlyFailAreUnbound)
{
    for (const auto action : {QGLViewer::DRAW_AXIS, QGLViewer::DRAW_GRID, QGLViewer::STEREO, QGLViewer::SAVE_SCREENSHOT})
        EXPECT_EQ(viewer.shortcut(action), 0u) << int(action);
    ModalGuard modals;
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_G, Qt::Key_S})
        QTest::keyClick(&viewer, key);
    EXPECT_TRUE(modals.seen().isEmpty()) << modals.seen().join(", ").toStdString();
    EXPECT_FALSE(viewer.axisIsDrawn());
    EXPECT_FALSE(viewer.gridIsDrawn());
    EXPECT_FALSE(viewer.displaysInStereo());
}

// Ctrl+S in the viewer: the result windows' save, with the preview as seen
// (at device pixels on a HiDPI screen).
TEST_F(EntryKeysTest, CtrlSSavesThePreviewAsSeen)
{
    if (const char* expected = std::getenv("SOLVANE_EXPECT_SCALE")) {
        ASSERT_EQ(viewer.devicePixelRatioF(), std::atof(expected)) << "the scale factor did not reach the viewer";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int asked = 0;
    preview_saver.ask_file_name = [&asked, &folder] {
        ++asked;
        return folder.filePath(QStringLiteral("preview"));
    };
    std::vector<QString> reports;
    preview_saver.report_failure = [&reports](const QString& message) { reports.push_back(message); };
    ModalGuard modals;
    QTest::keyClick(&viewer, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(modals.seen().isEmpty()) << modals.seen().join(", ").toStdString();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(reports.empty());
    const QImage saved(folder.filePath(QStringLiteral("preview.png")), "PNG");
    ASSERT_FALSE(saved.isNull());
    const QImage shown = viewer.grabFramebuffer();
    EXPECT_EQ(saved.size(), viewer.size() * viewer.devicePixelRatioF());
    EXPECT_TRUE(saved.convertToFormat(QImage::Format_RGB32) == shown.convertToFormat(QImage::Format_RGB32));
    EXPECT_TRUE(viewer.findChildren<QLabel*>().isEmpty()) << "no image was traced";
}

} // namespace
