// The pencils of an image against the hierarchy: whatever a pencil answers
// for a primary ray or a shadow ray is the hierarchy's answer, bit for bit,
// from cameras and lights inside and outside the scene; and the pencils do
// answer most rays of an ordinary view, so they cannot silently step aside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/support/simd_support.h"
#include "Solvane/app/scenes.h"
#include "Solvane/scene/shading.h"
#include "tests/core_application.h"
#include "tests/hierarchy_queries.h"

// After the project headers: GLEW must come before the GL headers.
#include <QGLViewer/camera.h>

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 72;
// Images with reflections, so that every pencil is made.
constexpr int kDepth = 4;

struct CameraCase
{
    const char* name;
    bool start_up;
    Vec3 eye, target, up;
    double field_of_view;
    bool orthographic;
    bool eye_answers; // most primary rays go through the eye's pencil
};

const CameraCase kCameras[] = {
    {"start_up", true, {}, {}, {0, 0, 1}, 0.0, false, true},
    {"oblique", false, {20, -20, 14}, {0, 0, 0}, {0, 0, 1}, 0.0, false, true},
    {"low", false, {0.5f, -22, 2}, {0, 0, 2}, {0, 0, 1}, 0.0, false, true},
    {"side", false, {-13, 9, 4}, {0, 0, 3}, {0, 0, 1}, 0.0, false, true},
    {"rolled", false, {20, -20, 14}, {0, 0, 0}, {1, 1, 0}, 0.0, false, true},
    {"from_above_wide", false, {0, 0, 30}, {0, 0, 0}, {0, 1, 0}, 1.6, false, true},
    {"inside_the_big_sponge", false, {0.1f, 0.2f, 3.1f}, {6, 5, 3}, {0, 0, 1}, 0.0, false, false},
    {"on_the_floor", false, {4, 4, 0.05f}, {0, 0, 3}, {0, 0, 1}, 0.0, false, false},
    {"orthographic", false, {20, -20, 14}, {0, 0, 0}, {0, 0, 1}, 0.0, true, false},
};

CameraSnapshot snapshot_of(const CameraCase& c, int width = kWidth, int height = kHeight)
{
    qglviewer::Camera camera;
    camera.setScreenWidthAndHeight(width, height);
    camera.setSceneRadius(10.0);
    camera.setSceneCenter(qglviewer::Vec(0, 0, 0));
    camera.showEntireScene();
    if (c.orthographic)
        camera.setType(qglviewer::Camera::ORTHOGRAPHIC);
    if (c.field_of_view > 0.0)
        camera.setFieldOfView(c.field_of_view);
    if (!c.start_up) {
        camera.setPosition(qglviewer::Vec(c.eye.x, c.eye.y, c.eye.z));
        camera.setUpVector(qglviewer::Vec(c.up.x, c.up.y, c.up.z));
        camera.lookAt(qglviewer::Vec(c.target.x, c.target.y, c.target.z));
    }
    return CameraSnapshot::of(camera);
}

Vec3 program_light(const CameraSnapshot& camera)
{
    return Vec3(glm::inverse(camera.modelview_matrix()) * Vec4(300.0f, 1000.0f, 1000.0f, 1.0f));
}

std::string describe(const char* what, const Vec3& P, const Vec3& V)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s P=(%.9g, %.9g, %.9g) V=(%.9g, %.9g, %.9g)", what, P.x, P.y, P.z, V.x, V.y,
                  V.z);
    return text;
}

struct Tally
{
    int primary = 0, primary_answered = 0, shadows = 0, shadows_answered = 0, boxes_named = 0;
    int boxes_named_past_64 = 0; // numbered beyond one word of bits
    int reflections = 0, reflections_answered = 0;
};

// Every box that a pencil says the line of the ray's cell crosses toward
// the apex passes the walk's own box test for the ray, when the crossing is
// on the ray: always for the eye's rays, which start next to it; for a
// shadow ray, when it starts inside the box. Counts those it checked.
void check_crossed_boxes(const RayPencil* pencil, const BVH* root, const Vec3& P, const Vec3& V, bool from_inside,
                         Tally& tally)
{
    if (pencil == nullptr)
        return;
    // Boxes are numbered in walk order: depth first, children in order.
    std::vector<const BVH*> walk;
    std::vector<const BVH*> stack{root};
    while (!stack.empty()) {
        const BVH* b = stack.back();
        stack.pop_back();
        walk.push_back(b);
        for (auto it = b->children.rbegin(); it != b->children.rend(); ++it)
            stack.push_back(*it);
    }
    for (std::size_t b = 0; b < walk.size(); ++b) {
        if (!pencil->crosses_box(P, V, int(b)))
            continue;
        Vec3 O, D;
        to_local(walk[b]->inv_transfo, P, V, O, D);
        if (from_inside && !(std::fabs(O.x) < 1.0f && std::fabs(O.y) < 1.0f && std::fabs(O.z) < 1.0f))
            continue;
        ++tally.boxes_named;
        if (b >= 64)
            ++tally.boxes_named_past_64;
        EXPECT_TRUE(box_entered(O, D, nullptr)) << describe("box crossed", P, V) << " box " << b;
    }
}

// The reflected ray of a hit, made as the shading makes it: a flat mirror's
// pencil answers those of its face.
void compare_reflection(const Hierarchy& reference, const ImagePencils& pencils, const Inter& I, Tally& tally)
{
    Node& node = *I.node;
    const Vec3 Pl = I.O + I.a_min * I.D;
    const Vec3 Po = shading::to_world(node, Pl);
    const Vec3 N = node.normal(I, Pl);
    const Vec3 inci = glm::normalize(I.D);
    const Vec3 R = inci - (2.0f * glm::dot(N, inci)) * N;
    const Vec3 RR = glm::normalize(shading::to_world(node, Pl + R) - Po);
    Inter expected = fresh_record();
    reference.closest_hit(Po, RR, expected);
    Inter actual = fresh_record();
    ++tally.reflections;
    if (!pencils.closest_hit(Po, RR, actual))
        return;
    ++tally.reflections_answered;
    EXPECT_EQ(actual.node, expected.node) << describe("reflection", Po, RR);
    if (actual.node != nullptr && actual.node == expected.node) {
        EXPECT_TRUE(same_bits(actual.a_min, expected.a_min)) << describe("reflection", Po, RR);
        EXPECT_TRUE(same_bits(actual.O, expected.O)) << describe("reflection", Po, RR);
    }
}

// One primary ray, its shadow ray, and both nudged off the pencils' lines.
void compare_pixel(const Hierarchy& reference, const ImagePencils& pencils, const Vec3& P, const Vec3& V,
                   const Vec3& light, Tally& tally)
{
    Inter expected = fresh_record();
    reference.closest_hit(P, V, expected);
    check_crossed_boxes(pencils.eye(), reference.root, P, V, false, tally);
    Inter actual = fresh_record();
    ++tally.primary;
    if (pencils.closest_hit(P, V, actual)) {
        ++tally.primary_answered;
        EXPECT_EQ(actual.node, expected.node) << describe("primary", P, V);
        if (actual.node != nullptr && actual.node == expected.node) {
            EXPECT_TRUE(same_bits(actual.a_min, expected.a_min)) << describe("primary", P, V);
            EXPECT_TRUE(same_bits(actual.O, expected.O)) << describe("primary", P, V);
            EXPECT_TRUE(same_bits(actual.D, expected.D)) << describe("primary", P, V);
            if (dynamic_cast<Sphere*>(expected.node) == nullptr) {
                EXPECT_EQ(actual.inter_dir, expected.inter_dir) << describe("primary", P, V);
            }
        }
    }
    if (expected.node == nullptr)
        return;
    const Vec3 hit = shading::to_world(*expected.node, expected.O + expected.a_min * expected.D);
    compare_reflection(reference, pencils, expected, tally);
    const Vec3 toward = glm::normalize(light - hit);
    const Vec3 nudges[] = {Vec3(0.0f), Vec3(0.0f, 2e-7f, 0.0f), Vec3(1e-4f, 0.0f, 0.0f), Vec3(0.0f, -3e-3f, 1e-3f)};
    for (const Vec3& nudge : nudges) {
        const Vec3 L = glm::normalize(toward + nudge);
        check_crossed_boxes(pencils.light(), reference.root, hit, L, true, tally);
        float sha = -1.0f;
        ++tally.shadows;
        if (!pencils.shadow(hit, L, sha))
            continue;
        ++tally.shadows_answered;
        EXPECT_TRUE(same_bits(sha, reference.shadow(hit, L))) << describe("shadow", hit, L);
    }
}

// Every pixel; with `off_lines`, also rays moved a little off the eye's
// lines, within and beyond its tolerance.
Tally compare_image(const Hierarchy& reference, const ImagePencils& pencils, const CameraSnapshot& camera,
                    const Vec3& light, bool off_lines = false)
{
    Tally tally;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            Vec3 P, V;
            camera.primary_ray(x, y, P, V);
            compare_pixel(reference, pencils, P, V, light, tally);
            if (off_lines && (x + y) % 5 == 0)
                for (float off : {1e-6f, 1e-4f, 1e-2f})
                    compare_pixel(reference, pencils, P + off * glm::normalize(glm::cross(V, Vec3(0, 0, 1))), V,
                                  light, tally);
        }
    return tally;
}

class RayPencilCameras : public ::testing::TestWithParam<CameraCase>
{
};

TEST_P(RayPencilCameras, AnswerAsTheHierarchyDoes)
{
    const CameraCase& c = GetParam();
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    const Hierarchy reference{rt.bvh};
    const CameraSnapshot camera = snapshot_of(c);
    const Vec3 lights[] = {program_light(camera), Vec3(3.0f, -2.0f, 14.0f), Vec3(0.2f, 0.1f, 3.0f)};
    for (const Vec3& light : lights) {
        const ImagePencils pencils(index, camera, kWidth, kHeight, light, kDepth);
        if (c.eye_answers) {
            EXPECT_NE(pencils.eye(), nullptr);
        }
        if (c.orthographic) {
            EXPECT_EQ(pencils.eye(), nullptr) << "an orthographic camera has no eye";
        }
        const Tally tally = compare_image(reference, pencils, camera, light, true);
        if (c.eye_answers) {
            EXPECT_GT(tally.boxes_named, 0) << "the pencils name no box their rays cross";
            EXPECT_GT(tally.primary_answered, tally.primary / 2) << "the eye's pencil left most rays to the index";
        }
        if (c.start_up) {
            ASSERT_NE(pencils.mirror(), nullptr) << "the floor is a mirror in view";
            EXPECT_GT(tally.reflections_answered, tally.reflections / 10) << "the floor's pencil answers few reflections";
        }
        if (&light == &lights[0] && c.eye_answers) {
            EXPECT_GT(tally.shadows_answered, tally.shadows / 5) << "the light's pencil left most rays to the index";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, RayPencilCameras, ::testing::ValuesIn(kCameras),
                         [](const ::testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

TEST(RayPencil, TheBasicSceneAndAnEmptyScene)
{
    RTracer rt(nullptr);
    build_basic_scene(rt);
    const SceneIndex index(rt.bvh);
    const Hierarchy reference{rt.bvh};
    const CameraSnapshot camera = snapshot_of(kCameras[0]);
    const ImagePencils pencils(index, camera, kWidth, kHeight, program_light(camera), kDepth);
    ASSERT_NE(pencils.eye(), nullptr);
    const Tally tally = compare_image(reference, pencils, camera, program_light(camera));
    EXPECT_EQ(tally.primary_answered, tally.primary);

    BVH empty(scale(12.0f));
    const SceneIndex nothing(&empty);
    const ImagePencils none(nothing, camera, kWidth, kHeight, program_light(camera), kDepth);
    EXPECT_EQ(none.eye(), nullptr);
    EXPECT_EQ(none.light(), nullptr);
}

// More boxes than one word of bits can name: the cells name those numbered
// past 64 too, and the answers stay the hierarchy's.
TEST(RayPencil, ScenesOfManyBoxes)
{
    RTracer rt(nullptr);
    BVH root(scale(12.0f));
    rt.add_cylinder_bvh(&root, translate(0.0f, 0.0f, -0.1f) * scale(9.0f, 9.0f, 0.1f), GRIS, 0.5f, 0.0f);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            // Large overlapping boxes: each covers whole cells of the grid.
            const Mat4 m = translate(float(i) - 4.0f, float(j) - 4.0f, 1.0f);
            BVH* box = root.add_child(m * scale(2.5f));
            rt.add_cube_bvh(box, m * scale(0.3f), ROUGE, 0.2f, 0.0f);
            rt.add_sphere_bvh(box, m * translate(0.0f, 0.0f, 0.6f) * scale(0.2f), BLEU, 0.6f, 0.0f);
        }
    const SceneIndex index(&root);
    ASSERT_GT(index.box_count(), 64u);
    const Hierarchy reference{&root};
    const CameraSnapshot camera = snapshot_of(kCameras[1]);
    const ImagePencils pencils(index, camera, kWidth, kHeight, program_light(camera), kDepth);
    ASSERT_NE(pencils.eye(), nullptr);
    const Tally tally = compare_image(reference, pencils, camera, program_light(camera));
    EXPECT_GT(tally.primary_answered, tally.primary / 2);
    EXPECT_GT(tally.boxes_named_past_64, 0) << "no cell names a box numbered past 64";
}

// A scene of many primitives next to the image's pixels gets the eye's
// pencil alone, and no pencil once it has more primitives than half the pixels.
TEST(RayPencil, LargeScenesNextToTheImage)
{
    RTracer rt(nullptr);
    BVH root(scale(12.0f));
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j)
            rt.add_cube_bvh(&root, translate(0.05f * float(i) - 5.0f, 0.05f * float(j) - 5.0f, 1.0f) * scale(0.02f),
                            ROUGE, 0.2f, 0.0f);
    const SceneIndex index(&root);
    const CameraSnapshot wide = snapshot_of(kCameras[1], 300, 300);
    const ImagePencils eye_only(index, wide, 300, 300, program_light(wide), kDepth);
    EXPECT_NE(eye_only.eye(), nullptr);
    EXPECT_EQ(eye_only.light(), nullptr);
    const CameraSnapshot small = snapshot_of(kCameras[1], 200, 200);
    const ImagePencils none(index, small, 200, 200, program_light(small), kDepth);
    EXPECT_EQ(none.eye(), nullptr);
    EXPECT_EQ(none.light(), nullptr);
}

// Pencils made by several threads at once, sharing the work, are those that
// one thread makes; a making abandoned before or while it runs leaves
// pencils out, and every answer of what is left is still the hierarchy's.
TEST(RayPencil, PartsMadeApartAndAbandonedMakings)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    const Hierarchy reference{rt.bvh};
    const CameraSnapshot camera = snapshot_of(kCameras[0]);
    const Vec3 light = program_light(camera);
    const ImagePencils whole(index, camera, kWidth, kHeight, light, kDepth);

    ImagePencils apart(index, camera, kWidth, kHeight, light, kDepth, ImagePencils::Deferred{});
    ASSERT_EQ(apart.pencil_count(), 3u) << "the eye's, the light's and the mirror's";
    EXPECT_EQ(apart.eye(), nullptr) << "nothing is made before make";
    {
        std::vector<std::thread> makers;
        for (int k = 0; k < ImagePencils::kMakers; ++k)
            makers.emplace_back([&apart] { apart.make(); });
        for (std::thread& t : makers)
            t.join();
    }
    const RayPencil* made[][2] = {{whole.eye(), apart.eye()},
                                  {whole.light(), apart.light()},
                                  {whole.mirror(), apart.mirror()}};
    for (const auto& pair : made) {
        ASSERT_NE(pair[0], nullptr);
        ASSERT_NE(pair[1], nullptr);
        EXPECT_EQ(pair[0]->entry_count(), pair[1]->entry_count());
    }
    const Tally tally = compare_image(reference, apart, camera, light);
    EXPECT_EQ(tally.primary_answered, compare_image(reference, whole, camera, light).primary_answered);

    const std::atomic<bool> abandoned{true};
    ImagePencils given_up(index, camera, kWidth, kHeight, light, kDepth, ImagePencils::Deferred{});
    given_up.make(&abandoned);
    EXPECT_EQ(given_up.eye(), nullptr);
    EXPECT_EQ(given_up.light(), nullptr);
    EXPECT_EQ(given_up.mirror(), nullptr);

    // Abandoned while it runs: whatever came out answers as the hierarchy does.
    std::atomic<bool> abandon{false};
    ImagePencils cut_short(index, camera, kWidth, kHeight, light, kDepth, ImagePencils::Deferred{});
    std::vector<std::thread> makers;
    for (int k = 0; k < ImagePencils::kMakers; ++k)
        makers.emplace_back([&cut_short, &abandon] { cut_short.make(&abandon); });
    abandon.store(true);
    for (std::thread& t : makers)
        t.join();
    compare_image(reference, cut_short, camera, light);
}

// A shadow ray belongs to the light's pencil when its line passes the light
// within a tolerance that grows with the light's distance: far away it is
// wider than the margins of the primitives' bounds, and a ray may cross a
// primitive although its own direction lies just beyond the primitive's
// footprint, in the next cell. Along a row of small cubes some footprint
// edges lie just inside a cell boundary; rays graze every top edge, their
// lines passing the light on the other side by up to 0.45e-5 of its
// distance, within the half of the tolerance the pencil accepts.
TEST(RayPencil, ShadowRaysThroughTheCellNextToAFootprintEdge)
{
    const float distance = 1e4f;
    const Vec3 light(0.0f, 0.0f, distance);
    BVH root(scale(6.0f, 0.5f, 0.5f));
    for (int i = 0; i < 32; ++i)
        root.add_node(new Cube(translate(0.31f * float(i) - 4.8f, 0.0f, 0.0f) * scale(0.1f), ROUGE, 0.0f, 0.0f));
    const SceneIndex index(&root);
    const Hierarchy reference{&root};
    const RayPencil pencil(index, light, WorldBounds{Vec3(-6.0f, -0.5f, -1.5f), Vec3(6.0f, 0.5f, 1.5f)}, 0.5f, 2.0f,
                           nullptr);
    ASSERT_TRUE(pencil.usable());
    int rays = 0, answered = 0;
    for (const Node* n : root.nodes)
        for (float side : {-1.0f, 1.0f})
            for (float along : {-0.5f, 0.0f, 0.5f})
                for (float off : {0.25f, 0.5f, 0.75f, 1.0f}) {
                    // Seen from the light, the line lies outside the edge.
                    const Vec3 inside = transform_point(n->transfo, Vec3(side * 0.999f, along, 0.999f));
                    const Vec3 beside = light - Vec3(side * off * 0.45e-5f * distance, 0.0f, 0.0f);
                    const Vec3 L = glm::normalize(beside - inside);
                    const Vec3 P = inside - 1.2f * L;
                    float sha = -1.0f;
                    ++rays;
                    if (!pencil.shadow(P, L, sha))
                        continue;
                    ++answered;
                    EXPECT_TRUE(same_bits(sha, reference.shadow(P, L))) << describe("shadow", P, L);
                }
    EXPECT_GT(answered, rays / 2) << "the pencil left most rays to the index";
    for (Node* n : root.nodes)
        delete n;
}

// With partly transparent primitives the shadows are summed by the index,
// never answered by a pencil; closest hits still are.
TEST(RayPencil, PartlyTransparentScenesLeaveShadowsToTheIndex)
{
    BVH root(scale(12.0f));
    for (int k = 0; k < 5; ++k)
        root.nodes.push_back(new Cube(translate(float(k) - 2.0f, 0.0f, 1.0f) * scale(0.4f), ROUGE, 0.0f, 0.5f));
    root.nodes.push_back(new Cylinder(scale(9.0f, 9.0f, 0.1f), GRIS, 0.5f, 0.0f));
    const SceneIndex index(&root);
    const Hierarchy reference{&root};
    const CameraSnapshot camera = snapshot_of(kCameras[1]);
    const ImagePencils pencils(index, camera, kWidth, kHeight, program_light(camera), kDepth);
    const Tally tally = compare_image(reference, pencils, camera, program_light(camera));
    EXPECT_GT(tally.primary_answered, tally.primary / 2);
    EXPECT_GT(tally.shadows, 0);
    EXPECT_EQ(tally.shadows_answered, 0);
    for (Node* n : root.nodes)
        delete n;
}

// Shadow rays in packets: the lanes of a packet answer what the light's
// pencil answers for each ray alone, and leave to the index the rays it
// leaves, whatever else shares their packet.
struct PacketCase
{
    const char* name;
    int pixel_step; // between the pixels of a packet's lanes along a row
    int lanes;
    // What the odd lanes do instead of the hit's shadow ray: turn off the
    // light's line by this much, run away from the light, start outside
    // the scene, have a direction of this length.
    float turn;
    bool away;
    bool outside;
    float length;
};

void PrintTo(const PacketCase& c, std::ostream* out)
{
    *out << c.name;
}

const PacketCase kPacketCases[] = {
    {"neighbours", 1, 8, 0.0f, false, false, 1.0f},
    {"spread_over_cells", 11, 8, 0.0f, false, false, 1.0f},
    {"short_packets", 1, 3, 0.0f, false, false, 1.0f},
    {"odd_lanes_within_the_tolerance", 1, 8, 2e-7f, false, false, 1.0f},
    {"odd_lanes_off_the_line", 1, 8, 1e-2f, false, false, 1.0f},
    {"odd_lanes_away_from_the_light", 1, 8, 0.0f, true, false, 1.0f},
    {"odd_lanes_outside_the_scene", 1, 8, 0.0f, false, true, 1.0f},
    {"odd_lanes_too_long", 1, 8, 0.0f, false, false, 40.0f},
    {"odd_lanes_too_short", 1, 8, 0.0f, false, false, 1e-3f},
    {"lanes_over_two_cells", 2, 8, 0.0f, false, false, 1.0f},
    {"one_lane", 1, 1, 0.0f, false, false, 1.0f},
};

class ShadowPackets : public ::testing::TestWithParam<PacketCase>
{
};

TEST_P(ShadowPackets, AnswerAsSingleRaysDo)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "packets run on the AVX2 path only";
    const PacketCase& c = GetParam();
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    const Hierarchy reference{rt.bvh};
    int lanes = 0, answered = 0, shadowed = 0;
    for (const CameraCase& camera_case : {kCameras[0], kCameras[1], kCameras[3]}) {
        const CameraSnapshot camera = snapshot_of(camera_case);
        for (const Vec3& light : {program_light(camera), Vec3(3.0f, -2.0f, 14.0f)}) {
            const ImagePencils pencils(index, camera, kWidth, kHeight, light, 0);
            const RayPencil* pencil = pencils.light();
            if (pencil == nullptr)
                continue;
            const int span = (c.lanes - 1) * c.pixel_step + 1;
            for (int y = 0; y < kHeight; ++y)
                for (int x0 = 0; x0 + span <= kWidth; x0 += span) {
                    Vec3 P[RayPencil::kPacketRays], L[RayPencil::kPacketRays];
                    int count = 0;
                    for (int k = 0; k < c.lanes; ++k) {
                        Vec3 origin, V;
                        camera.primary_ray(x0 + k * c.pixel_step, y, origin, V);
                        Inter I = fresh_record();
                        reference.closest_hit(origin, V, I);
                        if (I.node == nullptr)
                            continue;
                        P[count] = shading::to_world(*I.node, I.O + I.a_min * I.D);
                        L[count] = glm::normalize(light - P[count]);
                        if (k % 2 == 1) {
                            L[count] = c.length * glm::normalize(L[count] + Vec3(c.turn, 0.0f, 0.0f));
                            if (c.away)
                                L[count] = -L[count];
                            if (c.outside)
                                P[count] = light + 0.5f * (light - P[count]);
                        }
                        ++count;
                    }
                    float sha[RayPencil::kPacketRays];
                    const int packet = pencil->shadow_packet_avx2(P, L, count, sha);
                    for (int r = 0; r < count; ++r) {
                        float alone = -1.0f;
                        const bool answers = pencil->shadow(P[r], L[r], alone);
                        ++lanes;
                        ASSERT_EQ(((packet >> r) & 1) != 0, answers) << describe("lane", P[r], L[r]);
                        if (!answers)
                            continue;
                        ++answered;
                        shadowed += alone == 1.0f;
                        EXPECT_TRUE(same_bits(sha[r], alone)) << describe("lane", P[r], L[r]);
                    }
                    EXPECT_EQ(packet >> count, 0) << "bits beyond the packet's rays";
                }
        }
    }
    EXPECT_GT(answered, lanes / 3) << "the packets left most rays to the index";
    EXPECT_GT(shadowed, 0) << "no lane was shadowed";
    if (c.turn > 1e-3f || c.outside || c.length != 1.0f) {
        EXPECT_LT(answered, lanes) << "lanes off the pencil were answered";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowPackets, ::testing::ValuesIn(kPacketCases),
                         [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

// Primary rays in packets: each lane's record is the eye's pencil's for
// the ray alone, and a ray it leaves keeps its record untouched.
struct PrimaryPacketCase
{
    const char* name;
    int pixel_step;
    int lanes;
    // What the odd lanes do instead of the pixel's ray: start this far
    // aside (off the eye's lines when large), run backwards, have a
    // direction this many times as long, turn this much sideways (out of
    // the view when large).
    float aside;
    bool backwards;
    float length;
    float turn;
    // Odd lanes start with a record at this multiple of their own hit's
    // parameter (0: a fresh record), so that lanes of one cell stop at
    // different entries, or tie with the record they start with.
    float record = 0.0f;
    // Odd lanes aim at the corner nearest their hit of the box around the
    // shape they hit, where neighbouring cubes meet at equal parameters.
    bool corners = false;
    // A scene of cubes each listed twice at one place, in place of the
    // sponges: every hit ties between two entries at equal distance.
    bool twin_cubes = false;
    // The second of each twin is of a class derived from Cube, which the
    // packets test lane by lane through its own intersecte, and a little
    // aside, so that records pass between the shapes tested in lanes and
    // the others.
    bool derived_twins = false;
};

// A cube the index knows only through its own table of functions.
class DerivedCube : public Cube
{
public:
    using Cube::Cube;
};

void PrintTo(const PrimaryPacketCase& c, std::ostream* out)
{
    *out << c.name;
}

const PrimaryPacketCase kPrimaryPacketCases[] = {
    {"neighbours", 1, 8, 0.0f, false, 1.0f, 0.0f},
    {"spread_over_cells", 11, 8, 0.0f, false, 1.0f, 0.0f},
    {"short_packets", 1, 5, 0.0f, false, 1.0f, 0.0f},
    {"odd_lanes_within_the_tolerance", 1, 8, 1e-6f, false, 1.0f, 0.0f},
    {"odd_lanes_off_the_eye", 1, 8, 1e-2f, false, 1.0f, 0.0f},
    {"odd_lanes_backwards", 1, 8, 0.0f, true, 1.0f, 0.0f},
    {"odd_lanes_too_long", 1, 8, 0.0f, false, 1e4f, 0.0f},
    {"odd_lanes_beside_the_view", 1, 8, 0.0f, false, 1.0f, 1.0f},
    {"lanes_over_two_cells", 2, 8, 0.0f, false, 1.0f, 0.0f},
    {"one_lane", 1, 1, 0.0f, false, 1.0f, 0.0f},
    {"odd_lanes_with_nearer_records", 1, 8, 0.0f, false, 1.0f, 0.0f, 0.5f},
    {"odd_lanes_with_equal_records", 1, 8, 0.0f, false, 1.0f, 0.0f, 1.0f},
    {"odd_lanes_with_farther_records", 1, 8, 0.0f, false, 1.0f, 0.0f, 1.5f},
    {"odd_lanes_at_corners", 1, 8, 0.0f, false, 1.0f, 0.0f, 0.0f, true},
    {"odd_lanes_at_corners_over_two_cells", 3, 7, 0.0f, false, 1.0f, 0.0f, 0.0f, true},
    {"twin_cubes", 1, 8, 0.0f, false, 1.0f, 0.0f, 0.0f, false, true},
    {"twin_cubes_odd_lanes_with_records", 1, 8, 0.0f, false, 1.0f, 0.0f, 1.0f, false, true},
    {"twin_cubes_of_two_classes", 1, 8, 0.0f, false, 1.0f, 0.0f, 0.0f, false, true, true},
    {"twin_cubes_of_two_classes_odd_lanes_with_records", 1, 8, 0.0f, false, 1.0f, 0.0f, 0.5f, false, true, true},
};

// The point of the box [-1, 1]^3 around the shape of the hit that is
// nearest the hit, in the world.
Vec3 nearest_corner(const Inter& hit)
{
    Vec3 local = hit.O + hit.a_min * hit.D;
    for (int c = 0; c < 3; ++c)
        local[c] = local[c] < 0.0f ? -1.0f : 1.0f;
    return shading::to_world(*hit.node, local);
}

class PrimaryPackets : public ::testing::TestWithParam<PrimaryPacketCase>
{
};

TEST_P(PrimaryPackets, AnswerAsSingleRaysDo)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "packets run on the AVX2 path only";
    const PrimaryPacketCase& c = GetParam();
    RTracer rt(nullptr);
    std::vector<std::unique_ptr<DerivedCube>> derived; // outlives the scene that lists them
    BVH twins(scale(12.0f));
    if (c.twin_cubes) {
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                for (int copy = 0; copy < 2; ++copy) {
                    const Mat4 place = translate(float(i) - 4.0f, float(j) - 4.0f, 1.0f) * scale(0.4f);
                    if (copy == 1 && c.derived_twins) {
                        const float aside = (i + j) % 2 == 0 ? 0.1f : -0.1f;
                        derived.push_back(std::make_unique<DerivedCube>(translate(aside, aside, aside) * place,
                                                                        BLEU, 0.2f, 0.0f));
                        twins.add_node(derived.back().get());
                    } else
                        rt.add_cube_bvh(&twins, place, copy == 0 ? ROUGE : BLEU, 0.2f, 0.0f);
                }
    } else {
        build_menger_scene(rt);
    }
    BVH* const root = c.twin_cubes ? &twins : rt.bvh;
    const SceneIndex index(root);
    const Hierarchy reference{root};
    int lanes = 0, answered = 0, hits = 0;
    for (const CameraCase& camera_case : {kCameras[0], kCameras[1], kCameras[3]}) {
        const CameraSnapshot camera = snapshot_of(camera_case);
        const ImagePencils pencils(index, camera, kWidth, kHeight, program_light(camera), 0);
        const RayPencil* pencil = pencils.eye();
        ASSERT_NE(pencil, nullptr);
        const Vec3 eye(glm::inverse(camera.modelview_matrix()) * Vec4(0.0f, 0.0f, 0.0f, 1.0f));
        const int span = (c.lanes - 1) * c.pixel_step + 1;
        for (int y = 0; y < kHeight; ++y)
            for (int x0 = 0; x0 + span <= kWidth; x0 += span) {
                Vec3 P[RayPencil::kPacketRays], V[RayPencil::kPacketRays];
                Inter I[RayPencil::kPacketRays], start[RayPencil::kPacketRays];
                for (int k = 0; k < c.lanes; ++k) {
                    camera.primary_ray(x0 + k * c.pixel_step, y, P[k], V[k]);
                    I[k] = fresh_record();
                    if (k % 2 == 1 && c.corners) {
                        Inter hit = fresh_record();
                        reference.closest_hit(P[k], V[k], hit);
                        if (hit.node != nullptr) {
                            const Vec3 toward = glm::normalize(nearest_corner(hit) - eye);
                            V[k] = glm::length(V[k]) * toward;
                            P[k] = eye + glm::length(P[k] - eye) * toward;
                        }
                    }
                    if (k % 2 == 1 && c.record > 0.0f) {
                        Inter hit = fresh_record();
                        reference.closest_hit(P[k], V[k], hit);
                        if (hit.node != nullptr) {
                            I[k] = hit;
                            I[k].a_min *= c.record;
                        }
                    }
                    start[k] = I[k];
                    if (k % 2 == 1) {
                        const Vec3 side = glm::normalize(glm::cross(V[k], Vec3(0, 0, 1)));
                        P[k] += c.aside * side;
                        if (c.turn > 0.0f) {
                            // Still through the eye, as far from it.
                            V[k] += c.turn * glm::length(V[k]) * side;
                            P[k] = eye + glm::length(P[k] - eye) * glm::normalize(V[k]);
                        }
                        V[k] *= c.backwards ? -c.length : c.length;
                    }
                }
                const int packet = pencil->closest_packet_avx2(P, V, c.lanes, I);
                EXPECT_EQ(packet >> c.lanes, 0) << "bits beyond the packet's rays";
                for (int k = 0; k < c.lanes; ++k) {
                    Inter alone = start[k];
                    const bool answers = pencil->closest_hit(P[k], V[k], alone);
                    ++lanes;
                    ASSERT_EQ(((packet >> k) & 1) != 0, answers) << describe("lane", P[k], V[k]);
                    if (!answers) {
                        EXPECT_EQ(I[k].node, start[k].node) << describe("record of a lane left", P[k], V[k]);
                        EXPECT_TRUE(same_bits(I[k].a_min, start[k].a_min))
                            << describe("record of a lane left", P[k], V[k]);
                        continue;
                    }
                    ++answered;
                    hits += alone.node != nullptr;
                    EXPECT_EQ(I[k].node, alone.node) << describe("lane", P[k], V[k]);
                    EXPECT_TRUE(same_bits(I[k].a_min, alone.a_min)) << describe("lane", P[k], V[k]);
                    EXPECT_TRUE(same_bits(I[k].O, alone.O)) << describe("lane", P[k], V[k]);
                    EXPECT_TRUE(same_bits(I[k].D, alone.D)) << describe("lane", P[k], V[k]);
                    EXPECT_EQ(I[k].inter_dir, alone.inter_dir) << describe("lane", P[k], V[k]);
                }
            }
    }
    EXPECT_GT(answered, lanes / 3) << "the packets left most rays to the index";
    EXPECT_GT(hits, 0) << "no lane hit anything";
    if (c.aside > 1e-3f || c.backwards || c.length != 1.0f || c.turn > 0.0f) {
        EXPECT_LT(answered, lanes) << "lanes off the pencil were answered";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrimaryPackets, ::testing::ValuesIn(kPrimaryPacketCases),
                         [](const ::testing::TestParamInfo<PrimaryPacketCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
