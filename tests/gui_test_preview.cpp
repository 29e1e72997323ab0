// The preview in a real X server: what each draw leaves behind, how much it
// draws, and that the preview and the ray tracer see the same scene.
#include <QTest>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

using SceneBuilder = void (*)(RTracer&);

// A viewer wired like the programs' entry: the mesh store's GL set-up and the
// scene on initialisation, the camera and the hierarchy on every draw.
class PreviewWindow
{
public:
    SimpleViewer viewer{NOIR, 10.0f};
    RTracer rt{&viewer};

    explicit PreviewWindow(SceneBuilder build_scene)
    {
        viewer.setGeometry(10, 10, 800, 800);
        viewer.f_init = [this, build_scene] {
            Node::prim.gl_init();
            build_scene(rt);
        };
        viewer.f_draw = [this] {
            Node::prim.set_matrices(viewer.getCurrentModelViewMatrix(), viewer.getCurrentProjectionMatrix());
            draw_prim_bvh(rt.bvh);
        };
        viewer.show();
        exposed = QTest::qWaitForWindowExposed(&viewer);
    }

    bool exposed = false;
};

bool is_black(QRgb pixel)
{
    return (pixel & 0xffffffu) == 0u;
}

bool same_colour(QRgb pixel, const Vec3& colour)
{
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    auto close = [](int channel, float expected) { return std::abs(channel - int(expected * 255.0f + 0.5f)) <= 2; };
    return close(r, colour.r) && close(g, colour.g) && close(b, colour.b);
}

TEST(Preview, DrawsLeaveNothingBoundAndDrawTheWholeMesh)
{
    PreviewWindow window(build_basic_scene);
    ASSERT_TRUE(window.exposed);
    window.viewer.makeCurrent();
    while (glGetError() != GL_NO_ERROR) {
    }

    struct DrawCase
    {
        std::string name;
        std::function<void()> draw;
        GLuint triangles;
    };
    const Mat4 m = translate(0.5f, 0.0f, 0.0f);
    const std::vector<DrawCase> cases = {
        {"cube", [&] { Node::prim.draw_cube(m, ROUGE); }, 16},
        {"cylinder", [&] { Node::prim.draw_cylinder(m, VERT); }, 128},
        {"cone", [&] { Node::prim.draw_cone(m, BLEU); }, 64},
        {"sphere", [&] { Node::prim.draw_sphere(m, JAUNE); }, 2048},
    };
    GLuint query = 0;
    glGenQueries(1, &query);
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        c.draw();
        glEndQuery(GL_PRIMITIVES_GENERATED);
        GLuint drawn = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &drawn);
        EXPECT_EQ(drawn, c.triangles);

        GLint program = -1, vertex_array = -1, elements = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elements);
        EXPECT_EQ(program, 0);
        EXPECT_EQ(vertex_array, 0);
        EXPECT_EQ(elements, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    glDeleteQueries(1, &query);
}

// Moving the widget into another window gives it a new context: the
// initialisation runs again and the store must make its GL objects again.
TEST(Preview, DrawsAgainAfterANewContext)
{
    int initialisations = 0;
    PreviewWindow window(build_basic_scene);
    ASSERT_TRUE(window.exposed);
    BVH* const first_scene = window.rt.bvh;
    window.viewer.f_init = [&] {
        ++initialisations;
        Node::prim.gl_init();
    };
    auto visible_pixels = [](const QImage& frame) {
        int count = 0;
        for (int y = 0; y < frame.height(); y += 4)
            for (int x = 0; x < frame.width(); x += 4)
                count += is_black(frame.pixel(x, y)) ? 0 : 1;
        return count;
    };
    const int before = visible_pixels(window.viewer.grabFramebuffer());

    QWidget other;
    other.resize(800, 800);
    window.viewer.setParent(&other);
    window.viewer.setGeometry(0, 0, 800, 800);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    const QImage frame = window.viewer.grabFramebuffer();
    window.viewer.setParent(nullptr);

    EXPECT_EQ(initialisations, 1);
    EXPECT_EQ(window.rt.bvh, first_scene);
    EXPECT_GT(before, 0);
    // The camera frames the scene again in the new window, so allow a little.
    EXPECT_NEAR(visible_pixels(frame), before, before / 20);
}

struct Agreement
{
    int samples = 0;
    int silhouette_agrees = 0;
    int hits = 0;
    int colour_agrees = 0;
};

// Primary rays through pixel centres of the viewer's camera, traced at depth 0
// with the light where the image computation puts it.
Agreement compare_with_ray_tracer(PreviewWindow& window, const QImage& frame, int step)
{
    RTracer& rt = window.rt;
    qglviewer::Camera* camera = window.viewer.camera();
    rt.posLum = Vec3(glm::inverse(window.viewer.getCurrentModelViewMatrix()) * Vec4(300.0f, 1000.0f, 1000.0f, 1.0f));

    Agreement result;
    for (int y = step / 2; y < frame.height(); y += step) {
        for (int x = step / 2; x < frame.width(); x += step) {
            const qglviewer::Vec near = camera->unprojectedCoordinatesOf(qglviewer::Vec(x + 0.5, y + 0.5, 0.0));
            const qglviewer::Vec far = camera->unprojectedCoordinatesOf(qglviewer::Vec(x + 0.5, y + 0.5, 1.0));
            const Vec3 P(float(near.x), float(near.y), float(near.z));
            const Vec3 D(float(far.x - near.x), float(far.y - near.y), float(far.z - near.z));

            const bool traced_black = rt.ColorRayBVH(P, D, 0) == Vec3(0.0f);
            const QRgb pixel = frame.pixel(x, y);
            ++result.samples;
            if (traced_black == is_black(pixel))
                ++result.silhouette_agrees;

            Inter I;
            I.a_min = FLT_MAX;
            I.node = nullptr;
            rt.closest_hit(P, D, I);
            if (I.node != nullptr) {
                ++result.hits;
                if (same_colour(pixel, I.node->Col))
                    ++result.colour_agrees;
            }
        }
    }
    return result;
}

struct SceneCase
{
    std::string name;
    SceneBuilder build;
};

class PreviewAgreesWithRayTracer : public ::testing::TestWithParam<SceneCase>
{
};

// The silhouettes show that both see the same scene through the same camera;
// the flat colours show that the nearest surface wins in both (depth testing).
TEST_P(PreviewAgreesWithRayTracer, AtTheStartUpView)
{
    PreviewWindow window(GetParam().build);
    ASSERT_TRUE(window.exposed);
    // Not the first frame: libQGLViewer changes GL state after each one.
    window.viewer.grabFramebuffer();
    const QImage frame = window.viewer.grabFramebuffer();
    ASSERT_EQ(frame.size(), QSize(window.viewer.width(), window.viewer.height()));

    const Agreement a = compare_with_ray_tracer(window, frame, 4);
    std::cout << GetParam().name << ": silhouettes agree on " << a.silhouette_agrees << " of " << a.samples
              << " samples, colours on " << a.colour_agrees << " of " << a.hits << " hits" << std::endl;
    if (std::getenv("SOLVANE_SAVE_PREVIEW"))
        frame.save(QString::fromStdString("/tmp/preview_" + GetParam().name + ".png"));
    ASSERT_GT(a.hits, a.samples / 50) << "the scene hardly shows";
    EXPECT_GE(a.silhouette_agrees, int(0.98 * a.samples)) << a.silhouette_agrees << " of " << a.samples;
    EXPECT_GE(a.colour_agrees, int(0.93 * a.hits)) << a.colour_agrees << " of " << a.hits;
}

INSTANTIATE_TEST_SUITE_P(Scenes, PreviewAgreesWithRayTracer,
                         ::testing::Values(SceneCase{"menger", build_menger_scene},
                                           SceneCase{"basic", build_basic_scene}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

} // namespace
