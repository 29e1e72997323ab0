// The viewer window in a real X server with a real GL context.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/solvane.h"

namespace {

class ViewerTest : public ::testing::Test
{
protected:
    std::unique_ptr<SimpleViewer> viewer;
    std::string versionLine;

    void SetUp() override
    {
        viewer = std::make_unique<SimpleViewer>(NOIR, 10.0f);
        viewer->setGeometry(10, 10, 800, 800);
        testing::internal::CaptureStdout();
        viewer->show();
        const bool exposed = QTest::qWaitForWindowExposed(viewer.get());
        viewer->update();
        QTest::qWait(50);
        versionLine = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(exposed);
    }

    // QTest takes the point (0, 0) for "the centre", so send the events ourselves.
    void press(Qt::MouseButton button, const QPoint& at)
    {
        QMouseEvent down(QEvent::MouseButtonPress, at, button, button, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &down);
        QMouseEvent up(QEvent::MouseButtonRelease, at, button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewer.get(), &up);
    }
};

TEST_F(ViewerTest, OpensACoreProfileContextAndPrintsTheVersionOnce)
{
    EXPECT_EQ(versionLine.rfind("GL VERSION = ", 0), 0u) << versionLine;
    EXPECT_NE(versionLine.find("Core Profile"), std::string::npos) << versionLine;
    EXPECT_EQ(versionLine.find("GL VERSION", 1), std::string::npos) << "printed more than once";
    EXPECT_FALSE(viewer->start_failed());
}

// Samples in the widget's framebuffer, where the scene is drawn, and none in
// the window that only shows the resolved picture.
TEST_F(ViewerTest, MultisamplesItsOwnFramebufferOnly)
{
    viewer->makeCurrent();
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    EXPECT_GE(samples, 4);
    EXPECT_LE(viewer->windowHandle()->format().samples(), 0);
}

// The paint that Qt makes from the resize inside show(), before the window is
// on screen, clears but does not draw the scene.
TEST(ViewerStartUp, DrawsNothingBeforeTheWindowIsExposed)
{
    SimpleViewer viewer(NOIR, 10.0f);
    viewer.setGeometry(10, 10, 800, 800);
    std::vector<bool> exposed_at_draw;
    viewer.f_draw = [&] { exposed_at_draw.push_back(viewer.windowHandle()->isExposed()); };
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    viewer.grabFramebuffer();
    ASSERT_FALSE(exposed_at_draw.empty());
    EXPECT_EQ(std::count(exposed_at_draw.begin(), exposed_at_draw.end(), false), 0);
}

TEST_F(ViewerTest, HasTheEntryGeometryAndClearsToBlack)
{
    EXPECT_EQ(viewer->width(), 800);
    EXPECT_EQ(viewer->height(), 800);
    EXPECT_EQ(viewer->pos(), QPoint(10, 10));
    const QImage frame = viewer->grabFramebuffer();
    ASSERT_EQ(frame.size(), QSize(800, 800));
    for (const QPoint p : {QPoint(0, 0), QPoint(400, 400), QPoint(799, 799), QPoint(5, 700)})
        EXPECT_EQ(frame.pixel(p) & 0xffffffu, 0u) << p.x() << "," << p.y();
}

TEST_F(ViewerTest, MousePressesGiveNormalisedCoordinatesAndAWorldRay)
{
    std::vector<Vec2> presses;
    std::vector<Vec3> directions;
    viewer->f_mousePress = [&](Qt::MouseButton, float x, float y) { presses.emplace_back(x, y); };
    viewer->f_mousePress3D = [&](Qt::MouseButton, const Vec3&, const Vec3& d) { directions.push_back(d); };

    press(Qt::LeftButton, QPoint(0, 0));
    press(Qt::RightButton, QPoint(799, 799));

    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0], Vec2(-1.0f, 1.0f));
    EXPECT_EQ(presses[1].x, 2.0f * (799.0f / 800.0f) - 1.0f);
    EXPECT_EQ(presses[1].y, 2.0f * (1.0f / 800.0f) - 1.0f);
    EXPECT_NEAR(presses[1].x, 1.0f - 2.0f / 800.0f, 1e-6f);
    EXPECT_NEAR(presses[1].y, -1.0f + 2.0f / 800.0f, 1e-6f);

    ASSERT_EQ(directions.size(), 2u);
    // Near to far plane, so the length depends on the clipping planes.
    const float length = glm::length(directions[0]);
    EXPECT_GT(std::abs(length - 1.0f), 0.5f) << length;
}

TEST_F(ViewerTest, MatrixGettersEqualTheCameraMatrices)
{
    GLdouble mv[16];
    GLdouble pr[16];
    viewer->camera()->getModelViewMatrix(mv);
    viewer->camera()->getProjectionMatrix(pr);
    const Mat4 m = viewer->getCurrentModelViewMatrix();
    const Mat4 p = viewer->getCurrentProjectionMatrix();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(m[i / 4][i % 4], float(mv[i])) << i;
        EXPECT_EQ(p[i / 4][i % 4], float(pr[i])) << i;
    }
    // The scene centre lies in front of the camera in clip space.
    const Vec4 clip = p * m * Vec4(0, 0, 0, 1);
    EXPECT_GT(clip.w, 0.0f);
    EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-5f);
    EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-5f);
}

TEST_F(ViewerTest, EscapeEndsTheLoopReachesTheHookAndWritesNoFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));

    std::vector<int> keys;
    viewer->f_keyPress = [&](int key, Qt::KeyboardModifiers) { keys.push_back(key); };
    QTimer::singleShot(0, [&] { QTest::keyClick(viewer.get(), Qt::Key_Escape); });
    // A second timer ends a loop that Escape failed to end, so the test fails instead of hanging.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(7);
    });
    guard.start(20000);
    const int status = QApplication::exec();

    QDir::setCurrent(previous);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), int(Qt::Key_Escape));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

} // namespace
