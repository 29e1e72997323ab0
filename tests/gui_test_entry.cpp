// The entry's hooks in a real viewer: the scene is built once, also when the
// viewer gets a new GL context, and the preview draws it in each context.
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/entry.h"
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
    install_hooks(viewer, rt, counting_basic_scene, index, "test");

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

} // namespace
