// The batched preview in a real X server: the same cameras drawn by it and
// primitive by primitive give the same picture, spheres and meshes cut each
// other as solids, and the lit preview is one key away.
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include <QGLViewer/camera.h>

#include "Solvane/app/entry.h"
#include "Solvane/preview/batched_preview.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

using SceneBuilder = void (*)(RTracer&);

// Spheres and an ellipsoid cutting cubes, a tilted cube cutting the floor.
void build_crossing_scene(RTracer& rt)
{
    rt.bvh = new BVH(scale(6.0f));
    rt.add_cylinder_bvh(rt.bvh, translate(0.0f, 0.0f, -1.0f) * scale(5.0f, 5.0f, 0.1f), GRIS, 0.5f, 0.0f);
    rt.add_cube_bvh(rt.bvh, Mat4(1.0f), VERT, 0.2f, 0.0f);
    rt.add_sphere_bvh(rt.bvh, translate(1.0f, 0.0f, 0.3f) * scale(0.8f), ROUGE, 0.6f, 0.0f);
    rt.add_sphere_bvh(rt.bvh,
                      translate(-1.2f, 0.5f, 0.0f) * rotateZ(35.0f) * glm::rotate(Mat4(1.0f), 0.6f, Vec3(1, 0, 0)) *
                          scale(1.4f, 0.5f, 0.7f),
                      JAUNE, 0.6f, 0.0f);
    rt.add_cube_bvh(rt.bvh, translate(0.0f, -2.5f, -0.8f) * rotateZ(20.0f) * scale(0.7f, 0.5f, 0.6f), BLEU, 0.2f, 0.0f);
}

// A viewer that draws its scene either batched or primitive by primitive.
class TwoWayWindow
{
public:
    SimpleViewer viewer{NOIR, 10.0f};
    RTracer rt{&viewer};
    std::unique_ptr<BatchedPreview> batched;
    bool use_batched = true;
    bool exposed = false;
    // Primitives the last frame sent to the GL.
    GLuint primitives = 0;

    explicit TwoWayWindow(SceneBuilder build_scene)
    {
        viewer.setGeometry(10, 10, 800, 800);
        viewer.f_init = [this, build_scene] {
            Node::prim.gl_init();
            build_scene(rt);
            batched = std::make_unique<BatchedPreview>(rt.bvh);
        };
        viewer.f_draw = [this] {
            const Mat4 view = viewer.getCurrentModelViewMatrix();
            const Mat4 projection = viewer.getCurrentProjectionMatrix();
            GLuint query = 0;
            glGenQueries(1, &query);
            glBeginQuery(GL_PRIMITIVES_GENERATED, query);
            if (use_batched) {
                batched->draw(view, projection);
            } else {
                Node::prim.set_matrices(view, projection);
                draw_prim_bvh(rt.bvh);
            }
            glEndQuery(GL_PRIMITIVES_GENERATED);
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &primitives);
            glDeleteQueries(1, &query);
        };
        viewer.show();
        exposed = QTest::qWaitForWindowExposed(&viewer);
    }

    QImage grab(bool batched_path)
    {
        use_batched = batched_path;
        return viewer.grabFramebuffer();
    }
};

struct Comparison
{
    int pixels = 0;
    int agree = 0;
    int lit = 0;  // not background in the per-primitive picture
};

// Pixels agree when no channel differs by more than a rounding step.
Comparison compare(const QImage& a, const QImage& b)
{
    Comparison c;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            ++c.pixels;
            c.agree += d <= 2;
            c.lit += (q & 0xffffffu) != 0;
        }
    }
    return c;
}

struct ViewCase
{
    std::string name;
    SceneBuilder scene;
    bool start_up;  // the viewer's own framing, else eye and target
    qglviewer::Vec eye;
    qglviewer::Vec target;
};

// The case's camera: the viewer's own framing, or its eye and target.
void look_from(TwoWayWindow& window, const ViewCase& v)
{
    if (!v.start_up)
        place_at_eye(*window.viewer.camera(), window.viewer.width(), window.viewer.height(), v.eye, v.target,
                     qglviewer::Vec(0.0, 0.0, 1.0));
}

class BatchedAgreesWithPerPrimitive : public ::testing::TestWithParam<ViewCase>
{
};

TEST_P(BatchedAgreesWithPerPrimitive, OnAlmostEveryPixel)
{
    const ViewCase& v = GetParam();
    TwoWayWindow window(v.scene);
    ASSERT_TRUE(window.exposed);
    look_from(window, v);
    window.grab(true);  // libQGLViewer changes GL state after the first frame
    const QImage batched = window.grab(true);
    const QImage reference = window.grab(false);
    ASSERT_EQ(batched.size(), reference.size());

    const Comparison c = compare(batched, reference);
    std::cout << v.name << ": " << c.agree << " of " << c.pixels << " pixels agree ("
              << 100.0 * c.agree / c.pixels << " %), " << c.lit << " show the scene" << std::endl;
    if (std::getenv("SOLVANE_SAVE_PREVIEW")) {
        batched.save(QString::fromStdString("/tmp/batched_" + v.name + ".png"));
        reference.save(QString::fromStdString("/tmp/reference_" + v.name + ".png"));
    }
    ASSERT_GT(c.lit, c.pixels / 20) << "the scene hardly shows";
    EXPECT_GE(c.agree, int(0.998 * c.pixels));
}

const qglviewer::Vec kOrigin(0.0, 0.0, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Views, BatchedAgreesWithPerPrimitive,
    ::testing::Values(ViewCase{"start_up", build_menger_scene, true, {}, {}},
                      ViewCase{"oblique", build_menger_scene, false, {20, -20, 14}, kOrigin},
                      ViewCase{"close", build_menger_scene, false, {5, -7, 6}, kOrigin},
                      // Between the big sponge's centre cell and a tunnel, facing its walls.
                      ViewCase{"inside_sponge", build_menger_scene, false, {0.1, -1.0, 3.1}, {3, -1.2, 3.4}},
                      // Inside the sphere in the tunnel's mouth: drawn as its mesh.
                      ViewCase{"inside_sphere", build_menger_scene, false, {0, -2, 3}, {0, 0, 3}},
                      ViewCase{"crossing", build_crossing_scene, false, {3, -5, 3}, kOrigin},
                      ViewCase{"crossing_grazing", build_crossing_scene, false, {1.5, -1.6, 0.4}, {0.5, 0, 0.2}}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// Leaving out what nearer cubes hide changes no pixel at all, and at the
// views of the whole sponge it leaves out much.
class OcclusionCulling : public ::testing::TestWithParam<ViewCase>
{
};

TEST_P(OcclusionCulling, ChangesNoPixel)
{
    const ViewCase& v = GetParam();
    TwoWayWindow window(v.scene);
    ASSERT_TRUE(window.exposed);
    look_from(window, v);
    window.grab(true);
    window.batched->occlusion_culling = false;
    const QImage everything = window.grab(true);
    const GLuint all_primitives = window.primitives;
    window.batched->occlusion_culling = true;
    const QImage culled = window.grab(true);
    const GLuint culled_primitives = window.primitives;
    ASSERT_EQ(culled.size(), everything.size());

    int differing = 0;
    for (int y = 0; y < culled.height(); ++y)
        for (int x = 0; x < culled.width(); ++x)
            differing += culled.pixel(x, y) != everything.pixel(x, y);
    std::cout << v.name << ": " << culled_primitives << " of " << all_primitives << " primitives drawn, "
              << differing << " pixels differ" << std::endl;
    EXPECT_EQ(differing, 0);
    if (v.start_up || v.name == "oblique") {
        EXPECT_LT(culled_primitives, all_primitives * 3 / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Views, OcclusionCulling,
    ::testing::Values(ViewCase{"start_up", build_menger_scene, true, {}, {}},
                      ViewCase{"oblique", build_menger_scene, false, {20, -20, 14}, kOrigin},
                      ViewCase{"close", build_menger_scene, false, {5, -7, 6}, kOrigin},
                      ViewCase{"inside_sponge", build_menger_scene, false, {0.1, -1.0, 3.1}, {3, -1.2, 3.4}},
                      ViewCase{"inside_sphere", build_menger_scene, false, {0, -2, 3}, {0, 0, 3}},
                      // Along the sponge's axes: its tunnels show through.
                      ViewCase{"along_axis", build_menger_scene, false, {0.02, -25, 3.01}, {0.02, 0, 3.01}},
                      ViewCase{"crossing", build_crossing_scene, false, {3, -5, 3}, kOrigin},
                      ViewCase{"crossing_grazing", build_crossing_scene, false, {1.5, -1.6, 0.4}, {0.5, 0, 0.2}}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// L is the entry's own key: libQGLViewer binds nothing to it, H's help lists
// it, and it switches the preview to the tracer's light and back.
TEST(LitPreview, KeyLTogglesTheLightAndIsListedInTheHelp)
{
    SimpleViewer viewer(NOIR, 10.0f);
    viewer.setGeometry(10, 10, 800, 800);
    RTracer rt(&viewer);
    std::unique_ptr<SceneIndex> index;
    ImageSaver preview_saver(&viewer);
    install_hooks(viewer, rt, build_menger_scene, index, preview_saver, "test");
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));

    for (int action = QGLViewer::DRAW_AXIS; action <= QGLViewer::SNAPSHOT_TO_CLIPBOARD; ++action)
        EXPECT_NE(viewer.shortcut(QGLViewer::KeyboardAction(action)), unsigned(Qt::Key_L)) << "action " << action;
    EXPECT_TRUE(viewer.keyboardString().contains("ray tracer's light")) << viewer.keyboardString().toStdString();

    viewer.grabFramebuffer();
    const QImage flat = viewer.grabFramebuffer();
    QTest::keyClick(&viewer, Qt::Key_L);
    const QImage lit = viewer.grabFramebuffer();
    QTest::keyClick(&viewer, Qt::Key_L);
    const QImage flat_again = viewer.grabFramebuffer();

    const Comparison changed = compare(lit, flat);
    EXPECT_LT(changed.agree, changed.pixels - changed.lit / 2) << "most of the scene is shaded otherwise";
    EXPECT_EQ(compare(flat_again, flat).agree, flat.width() * flat.height());
    if (std::getenv("SOLVANE_SAVE_PREVIEW"))
        lit.save("/tmp/batched_lit.png");
}

} // namespace
