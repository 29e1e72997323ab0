// The acceleration index against the hierarchy it indexes: the same hit
// records and shadow values for the same rays, and the same images.
//
// inter_dir is compared for cube and cylinder hits only: a sphere hit leaves
// whatever an earlier recorded primitive wrote there, nothing reads it for a
// sphere, and the index visits primitives in another order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/index/margin_bound.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/support/simd_support.h"
#include "Solvane/scene/cube_faces.h"
#include "Solvane/app/scenes.h"
#include "Solvane/scene/shading.h"
#include "tests/hierarchy_queries.h"

// After the project headers: GLEW must come before the GL headers.
#include <QCoreApplication>
#include <QGLViewer/camera.h>

namespace {

// Compares one closest-hit query and the shadow query from its hit; returns
// the world hit point through `hit` for secondary rays.
class Comparer
{
public:
    Comparer(BVH* root, const SceneIndex& index) : reference_{root}, index_(index) {}

    bool closest(const Vec3& P, const Vec3& V, Vec3* hit = nullptr)
    {
        Inter expected = fresh_record();
        Inter actual = fresh_record();
        reference_.closest_hit(P, V, expected);
        index_.closest_hit(P, V, actual);
        ++rays;
        EXPECT_EQ(actual.node, expected.node) << describe(P, V);
        if (expected.node == nullptr || actual.node != expected.node)
            return false;
        ++hits;
        EXPECT_TRUE(same_bits(actual.a_min, expected.a_min)) << describe(P, V);
        EXPECT_TRUE(same_bits(actual.O, expected.O)) << describe(P, V);
        EXPECT_TRUE(same_bits(actual.D, expected.D)) << describe(P, V);
        if (dynamic_cast<Sphere*>(expected.node) == nullptr) {
            EXPECT_EQ(actual.inter_dir, expected.inter_dir) << describe(P, V);
        }
        if (hit != nullptr)
            *hit = shading::to_world(*expected.node, expected.O + expected.a_min * expected.D);
        return true;
    }

    // Also asked with the occluder of the previous shadow ray tried first,
    // as an image's neighbouring pixels ask it: right or stale, it must not
    // change the answer.
    void shadow(const Vec3& P, const Vec3& L)
    {
        const float expected = reference_.shadow(P, L);
        const float actual = index_.shadow(P, L);
        const int hint = occluder_;
        const float beside = index_.shadow(P, L, occluder_);
        ++shadows;
        if (expected > 0.0f && expected < 1.0f)
            ++partial_shadows;
        if (hint >= 0)
            ++hinted_shadows;
        EXPECT_TRUE(same_bits(actual, expected)) << describe(P, L) << " shadow " << actual << " vs " << expected;
        EXPECT_TRUE(same_bits(beside, expected))
            << describe(P, L) << " shadow after occluder " << hint << ": " << beside << " vs " << expected;
    }

    int rays = 0, hits = 0, shadows = 0, partial_shadows = 0, hinted_shadows = 0;

private:
    static std::string describe(const Vec3& P, const Vec3& V)
    {
        char text[256];
        std::snprintf(text, sizeof text, "ray P=(%.9g, %.9g, %.9g) V=(%.9g, %.9g, %.9g)", P.x, P.y, P.z, V.x, V.y,
                      V.z);
        return text;
    }

    Hierarchy reference_;
    const SceneIndex& index_;
    int occluder_ = -1;
};

Vec3 random_unit(std::mt19937& rng)
{
    std::normal_distribution<float> n(0.0f, 1.0f);
    return glm::normalize(Vec3(n(rng), n(rng), n(rng)));
}

// Primary-like rays from around the scene, then a few bounces leaving the
// surfaces they hit: reflections, straight continuations and random
// directions, each with its shadow query towards a light.
void compare_random_walks(BVH* root, int walks, unsigned seed, float radius, float target_spread,
                          float least_hit_fraction = 0.5f)
{
    const SceneIndex index(root);
    Comparer compare(root, index);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> spread(-target_spread, target_spread);
    std::uniform_real_distribution<float> length(0.2f, 40.0f);
    for (int w = 0; w < walks; ++w) {
        Vec3 P = radius * random_unit(rng);
        Vec3 V = Vec3(spread(rng), spread(rng), spread(rng)) - P;
        V *= length(rng) / glm::length(V);
        for (int bounce = 0; bounce < 4; ++bounce) {
            Vec3 hit;
            if (!compare.closest(P, V, &hit))
                break;
            const Vec3 light = 30.0f * random_unit(rng);
            compare.shadow(hit, glm::normalize(light - hit));
            compare.shadow(hit, light - hit);
            switch (rng() % 3) {
            case 0: V = random_unit(rng); break;
            case 1: break; // on through the surface
            default: V = glm::normalize(glm::reflect(V, random_unit(rng))); break;
            }
            P = hit;
        }
    }
    EXPECT_GT(float(compare.hits), least_hit_fraction * float(walks)) << "too few rays hit to compare much";
}

// ---------------------------------------------------------------- random rays

// The boxes of a path carried and tested in lanes must give each box's own
// to_local (as each coordinate carried alone does too), face test and exit
// certificate bit for bit, one lane a box or
// two: frames turned, stretched and placed off the origin, some with exact
// zeros, and rays from anywhere.
TEST(SceneIndexPathLanes, EveryLaneAnswersAsItsBoxAlone)
{
    if (!simd_uses_avx2())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto frame_of = [&](int kind) {
        const Mat4 placed = translate(4.0f * unit(rng), 4.0f * unit(rng), 4.0f * unit(rng));
        const Mat4 stretched = scale(0.1f + std::fabs(unit(rng)), 0.1f + std::fabs(unit(rng)), 2.0f);
        return kind == 0 ? Mat4(1.0f) : kind == 1 ? placed * stretched : placed * rotateZ(90.0f * unit(rng)) * stretched;
    };
    int certain_lanes = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        PathFrames path{};
        path.depth = 1 + int(rng() % kPathLanes);
        std::vector<LocalFrame> frames;
        std::vector<Mat4> placements;
        // Short paths are also tested paired, each frame in two lanes.
        path.paired = path.depth <= kPathLanes / 2 && trial % 2 == 0;
        for (int l = 0; l < path.depth; ++l) {
            placements.push_back(frame_of(int(rng() % 3)));
            frames.emplace_back(glm::inverse(placements.back()));
            for (int k = 0; k < 12; ++k) {
                path.columns[k][l] = frames.back().columns[k];
                if (path.paired)
                    path.columns[k][l + kPathLanes / 2] = frames.back().columns[k];
            }
        }
        // A third of the rays start well inside the first box.
        const Vec3 inside(placements[0] * Vec4(0.5f * unit(rng), 0.5f * unit(rng), 0.5f * unit(rng), 1.0f));
        const Vec3 P = trial % 3 == 0 ? inside
                                      : Vec3(6.0f * unit(rng), 6.0f * unit(rng), trial % 5 == 0 ? 0.0f : 6.0f * unit(rng));
        const Vec3 V(unit(rng), trial % 7 == 0 ? 0.0f : unit(rng), unit(rng));
        PathCrossings lanes, carried;
        const float a_hit = trial % 4 == 0 ? std::numeric_limits<float>::infinity() : 4.0f * std::fabs(unit(rng));
        const int before_hit = path_crossings_avx2(path, P, V, Node::Epsilon, kBoxFaceHalf, a_hit, lanes);
        const int certain = path_exits_certain_avx2(path, P, V, Node::Epsilon, kBoxFaceHalf, carried);
        const int entered = path_entered_avx2(path, P, V, Node::Epsilon, kBoxFaceHalf);
        ASSERT_EQ(entered >> path.depth, 0) << "trial " << trial;
        for (int l = 0; l < path.depth; ++l) {
            Vec3 O, D;
            frames[std::size_t(l)].to_local(P, V, O, D);
            float a[8];
            float first = std::numeric_limits<float>::infinity();
            const unsigned crossed = unsigned(cube_faces_crossed_sse2(O, D, Node::Epsilon, kBoxFaceHalf, a));
            for (unsigned c = crossed; c != 0; c &= c - 1)
                first = std::min(first, a[__builtin_ctz(c)]);
            const Vec3 lane_O(lanes.O[0][l], lanes.O[1][l], lanes.O[2][l]);
            const Vec3 lane_D(lanes.D[0][l], lanes.D[1][l], lanes.D[2][l]);
            ASSERT_EQ(std::memcmp(&lane_O, &O, sizeof O), 0) << "trial " << trial << " lane " << l;
            ASSERT_EQ(std::memcmp(&lane_D, &D, sizeof D), 0) << "trial " << trial << " lane " << l;
            for (int c = 0; c < 3; ++c) {
                float o, d;
                frames[std::size_t(l)].coordinate_to_local(P, V, c, o, d);
                ASSERT_EQ(std::memcmp(&o, &O[c], sizeof o), 0) << "trial " << trial << " coordinate " << c;
                ASSERT_EQ(std::memcmp(&d, &D[c], sizeof d), 0) << "trial " << trial << " coordinate " << c;
            }
            ASSERT_EQ(std::memcmp(&lanes.first[l], &first, sizeof first), 0) << "trial " << trial << " lane " << l;
            ASSERT_EQ((before_hit >> l) & 1, a_hit > first ? 1 : 0) << "trial " << trial << " lane " << l;
            const Vec3 carried_O(carried.O[0][l], carried.O[1][l], carried.O[2][l]);
            const Vec3 carried_D(carried.D[0][l], carried.D[1][l], carried.D[2][l]);
            ASSERT_EQ(std::memcmp(&carried_O, &O, sizeof O), 0) << "trial " << trial << " lane " << l;
            ASSERT_EQ(std::memcmp(&carried_D, &D, sizeof D), 0) << "trial " << trial << " lane " << l;
            float beyond;
            const bool sure = cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond);
            ASSERT_EQ((certain >> l) & 1, sure ? 1 : 0) << "trial " << trial << " lane " << l;
            ASSERT_EQ((entered >> l) & 1, sure || crossed != 0 ? 1 : 0) << "trial " << trial << " lane " << l;
            certain_lanes += sure;
        }
    }
    EXPECT_GT(certain_lanes, 1000);
}

TEST(SceneIndexRandom, MengerSceneRecordsAndShadows)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    compare_random_walks(rt.bvh, 6000, 11u, 30.0f, 9.0f);
}

TEST(SceneIndexRandom, MengerSceneRaysFromInsideTheSponges)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    compare_random_walks(rt.bvh, 3000, 12u, 3.0f, 12.0f);
}

// Partly transparent occluders in rows, in several boxes and lists, so that
// shadow rays sum many of them in the order of the walk.
// The program keeps its scene until exit; the hand-made ones here are freed.
void free_contents(BVH* b)
{
    for (Node* n : b->nodes)
        delete n;
    for (BVH* child : b->children) {
        free_contents(child);
        delete child;
    }
    b->nodes.clear();
    b->children.clear();
}

void free_scene(BVH* root)
{
    free_contents(root);
    delete root;
}

BVH* build_translucent_scene(float odd_transparency)
{
    BVH* root = new BVH(scale(12.0f));
    const float transparencies[] = {0.1f, 0.3f, 0.45f, 0.7f, 0.9f, 1.0f, 0.0f, 0.2f, odd_transparency};
    int k = 0;
    for (int row = 0; row < 4; ++row) {
        BVH* box = root->add_child(translate(0.0f, 0.0f, 2.5f * float(row) - 4.0f) * scale(10.0f, 10.0f, 1.2f));
        BVH* inner = box->add_child(translate(0.0f, 0.0f, 2.5f * float(row) - 4.0f) * scale(5.0f, 5.0f, 1.1f));
        for (int i = 0; i < 12; ++i) {
            const float x = float(i) * 1.5f - 8.0f;
            const Mat4 m = translate(x, 0.7f * float(row % 2), 2.5f * float(row) - 4.0f) * scale(0.7f, 3.0f, 0.9f);
            const float tr = transparencies[k++ % 9];
            BVH* target = std::fabs(x) < 4.0f && i % 2 == 0 ? inner : box;
            switch (i % 3) {
            case 0: target->add_node(new Cube(m, ROUGE, 0.0f, tr)); break;
            case 1: target->add_node(new Sphere(m, VERT, 0.0f, tr)); break;
            default: target->add_node(new Cylinder(m, BLEU, 0.0f, tr)); break;
            }
        }
    }
    // A twin of an occluder in the same list: the first one wins ties.
    root->add_node(new Cube(translate(0, -6, 0) * scale(1.0f), ROUGE, 0.0f, 0.4f));
    root->add_node(new Cube(translate(0, -6, 0) * scale(1.0f), VERT, 0.0f, 0.6f));
    return root;
}

TEST(SceneIndexRandom, PartlyTransparentOccludersSumInWalkOrder)
{
    BVH* root = build_translucent_scene(0.55f);
    const SceneIndex index(root);
    EXPECT_FALSE(index.shadows_use_hierarchy());
    Comparer compare(root, index);
    std::mt19937 rng(21u);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    for (int i = 0; i < 20000; ++i) {
        const Vec3 P(u(rng), u(rng), u(rng));
        const Vec3 L = (i % 2 == 0) ? random_unit(rng) : Vec3(u(rng), u(rng), 0.1f * u(rng));
        compare.shadow(P, L);
        compare.closest(P, L);
    }
    EXPECT_GT(compare.partial_shadows, 1000) << "the scene should give partial shadows";
    free_scene(root);
}

TEST(SceneIndexRandom, TransparencyOutsideTheUnitRangeStillMatches)
{
    BVH* root = build_translucent_scene(-0.5f);
    const SceneIndex index(root);
    EXPECT_TRUE(index.shadows_use_hierarchy());
    Comparer compare(root, index);
    std::mt19937 rng(22u);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    for (int i = 0; i < 3000; ++i)
        compare.shadow(Vec3(u(rng), u(rng), u(rng)), random_unit(rng));
    free_scene(root);
}

TEST(SceneIndexRandom, BoxesThatDoNotHoldTheirContents)
{
    // Primitives outside their box and boxes reaching out of their parent:
    // the walk misses what lies outside, and the index must miss it too.
    BVH* root = new BVH(scale(8.0f));
    root->add_node(new Sphere(translate(10.0f, 0.0f, 0.0f), ROUGE, 0.0f, 0.0f));
    BVH* a = root->add_child(translate(-3.0f, 0.0f, 0.0f) * scale(2.0f));
    a->add_node(new Cube(translate(-3.0f, 0.0f, 2.5f) * scale(1.0f), VERT, 0.0f, 0.0f));
    a->add_node(new Cylinder(translate(-3.0f, 1.0f, 0.0f) * scale(0.5f), BLEU, 0.0f, 0.0f));
    BVH* a_inner = a->add_child(translate(-3.0f, 3.0f, 0.0f) * scale(1.5f));
    a_inner->add_node(new Sphere(translate(-3.0f, 3.5f, 0.0f) * scale(1.2f), JAUNE, 0.0f, 0.0f));
    BVH* b = root->add_child(translate(3.0f, 0.0f, 0.0f) * scale(2.0f));
    for (int i = 0; i < 30; ++i)
        b->add_node(new Cube(translate(3.0f + 0.3f * float(i % 5) - 0.6f, 0.3f * float(i / 5) - 0.9f, 0.0f) * scale(0.12f),
                             CYAN, 0.0f, 0.0f));
    b->add_node(new Sphere(translate(3.0f, 0.0f, -2.2f) * scale(0.6f), MAGENTA, 0.0f, 0.0f));
    compare_random_walks(root, 20000, 23u, 14.0f, 5.0f, 0.1f);
    compare_random_walks(root, 20000, 24u, 4.0f, 5.0f, 0.2f);
    free_scene(root);
}

TEST(SceneIndexGuards, AnEarlierSiblingReachingIntoTheBoxHidesItsNearerHit)
{
    // Box a, walked first, reaches into box b, where the rays start: the
    // walk records a's cube and then never enters b, whose cube is nearer.
    BVH* root = new BVH(scale(10.0f));
    BVH* a = root->add_child(translate(-1.0f, 0.0f, 0.0f) * scale(2.0f));
    Cube* reaching = new Cube(translate(0.5f, 0.0f, 0.0f) * scale(0.2f), VERT, 0.0f, 0.0f);
    a->add_node(reaching);
    BVH* b = root->add_child(translate(2.0f, 0.0f, 0.0f) * scale(2.0f));
    b->add_node(new Cube(translate(1.5f, 0.0f, 0.0f) * scale(0.2f), ROUGE, 0.0f, 0.0f));
    const SceneIndex index(root);
    Hierarchy reference{root};
    Comparer compare(root, index);
    const float lengths[] = {0.5f, 1.0f, 3.0f};
    const float offsets[] = {0.0f, 0.05f, -0.1f};
    for (float length : lengths)
        for (float offset : offsets) {
            const Vec3 P(2.0f, offset, 0.5f * offset);
            const Vec3 V(-length, 0.0f, 0.0f);
            Inter walked = fresh_record();
            reference.closest_hit(P, V, walked);
            EXPECT_EQ(walked.node, reaching);
            compare.closest(P, V);
        }
    free_scene(root);
}

// ---------------------------------------------------------------- rays leaving surfaces inside boxes

// Children of one box beside the box's own primitives and one another: a
// child well apart from all that the walk tests before it, and one sharing
// a face with an earlier sibling, that a primitive of the parent reaches
// into and that lies a hair above the parent's flat floor. The walk's
// searches before a child may be left out only where the first is.
BVH* build_neighbour_boxes()
{
    BVH* root = new BVH(scale(10.0f));
    BVH* parent = root->add_child(scale(6.0f));
    parent->add_node(new Cube(translate(3.0f, 0.0f, -1.5005f) * scale(1.4f, 1.4f, 0.0004f), GRIS, 0.5f, 0.0f));
    parent->add_node(new Sphere(translate(0.0f, 4.0f, 0.0f) * scale(0.5f), BLEU, 0.6f, 0.0f));
    parent->add_node(new Cube(translate(4.5f, 1.2f, 0.0f) * scale(0.5f), ROUGE, 0.2f, 0.0f));
    const Vec3 centres[] = {{-3.3f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}, {0.0f, -3.3f, 0.0f}};
    for (const Vec3& c : centres) {
        BVH* child = parent->add_child(translate(c) * scale(1.5f));
        for (int i = 0; i < 27; ++i) {
            const Vec3 at = c + Vec3(float(i % 3) - 1.0f, float((i / 3) % 3) - 1.0f, float(i / 9) - 1.0f);
            child->add_node(new Cube(translate(at) * scale(0.5f), VERT, 0.2f, 0.0f));
        }
        child->add_node(new Sphere(translate(c + Vec3(0.5f, 0.5f, 0.5f)) * scale(0.3f), JAUNE, 0.8f, 0.0f));
    }
    return root;
}

struct SurfaceRays
{
    const char* name;
    // Origins in the frame of a primitive or of a box, as (x, y, z) on [-1, 1]^3.
    Vec3 local;
    bool on_box; // of the primitive's box rather than of the primitive itself
};

const SurfaceRays kSurfaceRays[] = {
    {"face_centre", {1.0f, 0.0f, 0.0f}, false},
    {"face_off_centre", {0.3f, -1.0f, 0.6f}, false},
    {"edge", {1.0f, 1.0f, 0.2f}, false},
    {"corner", {-1.0f, 1.0f, -1.0f}, false},
    {"box_face", {1.0f, 0.1f, -0.4f}, true},
    {"box_face_shared", {-1.0f, 0.0f, 0.0f}, true},
    {"box_edge", {1.0f, -1.0f, 0.5f}, true},
    {"box_corner", {1.0f, 1.0f, -1.0f}, true},
};

void PrintTo(const SurfaceRays& rays, std::ostream* out)
{
    *out << rays.name;
}

class SceneIndexSurfaceRays : public ::testing::TestWithParam<SurfaceRays>
{
};

// From each such point, pushed a little in and out: random directions,
// grazing ones along the faces, the axes, and on toward the parent's
// primitives and the neighbouring children.
TEST_P(SceneIndexSurfaceRays, MatchTheHierarchy)
{
    const SurfaceRays& rays = GetParam();
    BVH* root = build_neighbour_boxes();
    const SceneIndex index(root);
    Comparer compare(root, index);
    std::mt19937 rng(81u);
    std::vector<Vec3> directions = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
                                    {1, 1e-4f, 0}, {1e-6f, 1, -1e-6f}, {0.6f, 0.8f, 0}, {0, 0.6f, -0.8f}};
    for (int k = 0; k < 12; ++k)
        directions.push_back(random_unit(rng));
    const std::vector<Vec3> targets = {{0, 4, 0}, {4.5f, 1.2f, 0}, {-3.3f, 0, 0}, {3, 0, 0}, {3, 0.5f, -1.5005f}};
    for (const BVH* child : root->children[0]->children)
        for (const Node* n : child->nodes) {
            if (rng() % 4 != 0)
                continue;
            const Mat4& frame = rays.on_box ? child->transfo : n->transfo;
            for (const float push : {0.0f, 1e-6f, -1e-6f, 1e-3f}) {
                const Vec3 P(frame * Vec4(rays.local * (1.0f + push), 1.0f));
                for (const Vec3& V : directions) {
                    Vec3 hit;
                    if (compare.closest(P, V, &hit))
                        compare.shadow(hit, glm::normalize(Vec3(30, -20, 25) - hit));
                }
                for (const Vec3& target : targets)
                    compare.closest(P, glm::normalize(target - P));
            }
        }
    EXPECT_GT(compare.hits, 500);
    free_scene(root);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, SceneIndexSurfaceRays, ::testing::ValuesIn(kSurfaceRays),
                         [](const ::testing::TestParamInfo<SurfaceRays>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- shadow rays beside their neighbours

// A sphere half outside its box: the walk sees it only inside. A shadow ray
// through its inside part leaves it as the occluder to try first, and the
// next ray, through its outside part, must still be lit, as are rays that
// miss it; the ray after that is stopped again.
TEST(SceneIndexShadowNeighbours, AnOccluderIsTriedOnlyWhereTheWalkReachesIt)
{
    BVH root(scale(8.0f));
    BVH* box = root.add_child(scale(1.0f));
    box->add_node(new Sphere(translate(1.5f, 0.0f, 0.0f) * scale(1.0f), ROUGE, 0.0f, 0.0f));
    root.add_node(new Cube(translate(-5.0f, 0.0f, 0.0f) * scale(0.5f), VERT, 0.0f, 0.0f));
    const SceneIndex index(&root);
    const Hierarchy reference{&root};
    const Vec3 up(0.0f, 0.0f, 1.0f);
    struct Case
    {
        const char* name;
        Vec3 from;
        Vec3 towards;
        float shadow;
    } const cases[] = {
        {"inside the box", {0.8f, 0.0f, -3.0f}, up, 1.0f},
        {"outside the box", {2.2f, 0.0f, -3.0f}, up, 0.0f},
        {"inside again", {0.7f, 0.1f, -3.0f}, up, 1.0f},
        {"missing everything", {0.0f, 3.0f, -3.0f}, up, 0.0f},
        {"after a lit ray", {0.8f, -0.1f, -3.0f}, up, 1.0f},
        {"another primitive", {-5.0f, 0.0f, -3.0f}, up, 1.0f},
        {"from no number", {std::nanf(""), 0.0f, -3.0f}, up, 0.0f},
        {"inside once more", {0.8f, 0.0f, -3.0f}, up, 1.0f},
        // Too short for the index's margins: the hierarchy's own walk decides.
        {"a short direction from afar", {0.8f, 0.05f, -100.0f}, 9e-4f * up, 1.0f},
        {"a short direction from afar outside", {2.2f, 0.05f, -100.0f}, 9e-4f * up, 0.0f},
    };
    int occluder = -1;
    for (const Case& c : cases) {
        ASSERT_EQ(reference.shadow(c.from, c.towards), c.shadow) << c.name;
        EXPECT_EQ(index.shadow(c.from, c.towards, occluder), c.shadow) << c.name;
        if (c.towards == up) {
            EXPECT_EQ(occluder >= 0, c.shadow == 1.0f) << c.name << ": the occluder to try next";
        }
    }
    free_contents(&root);
}

// Translucent occluders add up along the walk: a neighbour's occluder
// must not end the sum early.
TEST(SceneIndexShadowNeighbours, TranslucentOccludersStillAddUp)
{
    BVH root(scale(8.0f));
    root.add_node(new Cube(translate(0.0f, 0.0f, 1.0f) * scale(2.0f, 2.0f, 0.1f), BLEU, 0.0f, 0.75f));
    root.add_node(new Cube(translate(0.0f, 0.0f, 2.0f) * scale(2.0f, 2.0f, 0.1f), BLEU, 0.0f, 0.75f));
    root.add_node(new Cube(translate(0.0f, 0.0f, 3.0f) * scale(0.5f, 0.5f, 0.1f), GRIS, 0.0f, 0.0f));
    const SceneIndex index(&root);
    const Hierarchy reference{&root};
    const Vec3 up(0.0f, 0.0f, 1.0f);
    int occluder = -1;
    for (const Vec3& from : {Vec3(0.0f, 0.0f, -1.0f), Vec3(1.0f, 1.0f, -1.0f), Vec3(0.1f, 0.0f, -1.0f)}) {
        const float expected = reference.shadow(from, up);
        EXPECT_TRUE(same_bits(index.shadow(from, up, occluder), expected)) << from.x << ", " << from.y;
    }
    EXPECT_LT(reference.shadow(Vec3(1.0f, 1.0f, -1.0f), up), 1.0f) << "the fixture should give a partial shadow";
    free_contents(&root);
}

// ---------------------------------------------------------------- ties and odd rays

TEST(SceneIndexTies, TheFirstOfCoincidentPrimitivesWins)
{
    // Many identical cubes in one list, and the same cube again in a child:
    // every ray ties, and the earliest in the walk must be recorded.
    BVH root(scale(12.0f));
    for (int i = 0; i < 40; ++i)
        root.add_node(new Cube(translate(float(i % 5) - 2.0f, 0.0f, 0.0f) * scale(0.5f), (i % 2 ? ROUGE : VERT), 0, 0));
    BVH* child = root.add_child(scale(6.0f));
    child->add_node(new Cube(translate(0.0f, 0.0f, 0.0f) * scale(0.5f), ROUGE, 0, 0));
    const SceneIndex index(&root);
    Comparer compare(&root, index);
    std::mt19937 rng(31u);
    for (int i = 0; i < 2000; ++i) {
        const Vec3 P = 9.0f * random_unit(rng);
        compare.closest(P, Vec3(0.0f, 0.0f, 0.0f) - P);
        compare.closest(P, Vec3(float(i % 5) - 2.0f, 0.3f, -0.2f) - P);
    }
    EXPECT_GT(compare.hits, 3000);
    free_contents(&root);
}

void collect_nodes(const BVH* b, std::vector<Node*>& out)
{
    out.insert(out.end(), b->nodes.begin(), b->nodes.end());
    for (const BVH* child : b->children)
        collect_nodes(child, out);
}

TEST(SlabRayDirections, EachComponentIsInvertedAsAScalarLoopWould)
{
    // A component below 1e-30 in size becomes 1e-30 of its sign first; NaN
    // and the infinities go through as they are.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float components[] = {0.0f,   -0.0f,   1e-30f, -1e-30f, std::nextafter(1e-30f, 0.0f), -1e-40f, 1e-45f,
                                3e38f,  -3e38f,  inf,    -inf,    nan,                          0.7f,    -1.3f,
                                1e-29f, -2e-30f, 1.0f};
    const int n = int(sizeof components / sizeof components[0]);
    for (int k = 0; k < n * n; ++k) {
        const Vec3 V(components[k % n], components[(k / n) % n], components[(k * 7 + 3) % n]);
        SlabRay ray;
        ray.prepare_directions(V);
        for (int c = 0; c < 3; ++c) {
            float v = V[c];
            if (std::fabs(v) < 1e-30f)
                v = std::signbit(v) ? -1e-30f : 1e-30f;
            const float expected = 1.0f / v;
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(ray.inv_dir[c])) << "case " << k << " axis " << c;
            } else {
                EXPECT_EQ(std::memcmp(&ray.inv_dir[c], &expected, sizeof expected), 0)
                    << "case " << k << " axis " << c << ": " << ray.inv_dir[c] << " for " << expected;
            }
        }
    }
}

// The walk's gap tests bound the margins of all the bounds in a hull by one
// distance from the ray's origin: it must never fall below the distance that
// SlabRay::margin takes for any of them, from origins inside the hull, near
// it and far off, nor clear a gap that the two margins taken one by one fill.
TEST(MarginBoundOfAHull, NeverBelowTheMarginsOfTheBoundsWithin)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto within = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
    for (int trial = 0; trial < 20000; ++trial) {
        WorldBounds hull;
        for (int k = 0; k < 3; ++k) {
            const float centre = within(-50.0f, 50.0f);
            const float half = trial % 7 == 0 ? 0.0f : within(0.0f, trial % 2 == 0 ? 20.0f : 0.5f);
            hull.lo[k] = centre - half;
            hull.hi[k] = centre + half;
        }
        Vec3 centre;
        const float term = MarginBound::hull_term(hull, centre);
        const float reach = trial % 3 == 0 ? 1.0f : trial % 3 == 1 ? 30.0f : 1e4f;
        const Vec3 origin = centre + Vec3(within(-reach, reach), within(-reach, reach), within(-reach, reach));
        SlabRay ray;
        ray.origin = origin;
        ray.frame_margin = within(0.0f, 1e-3f);
        ray.quadric_margin = within(0.0f, 1e-5f);
        const MarginBound bound(origin, ray.frame_margin, ray.quadric_margin, centre, term);
        float frame_sum = 0.0f, quadric_sum = 0.0f, margins = 0.0f;
        for (int b = 0; b < 2; ++b) {
            Vec3 lo, hi;
            for (int k = 0; k < 3; ++k) {
                const float x = within(hull.lo[k], hull.hi[k]), y = within(hull.lo[k], hull.hi[k]);
                lo[k] = trial % 5 == 0 ? hull.lo[k] : std::min(x, y);
                hi[k] = trial % 5 == 0 ? hull.hi[k] : std::max(x, y);
            }
            SlabRay distance = ray;
            distance.quadric_margin = 1.0f;
            ASSERT_LE(distance.margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, 0.0f, 1.0f), bound.distance2)
                << "trial " << trial;
            const float frame = within(1.0f, 100.0f), quadric = within(0.0f, 50.0f);
            frame_sum += frame;
            quadric_sum += quadric;
            margins += ray.margin(lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, frame, quadric);
        }
        // Weights summed upward, as the index keeps them.
        frame_sum = std::nextafter(frame_sum, std::numeric_limits<float>::infinity());
        quadric_sum = std::nextafter(quadric_sum, std::numeric_limits<float>::infinity());
        ASSERT_FALSE(bound.clears(margins, frame_sum, quadric_sum)) << "trial " << trial;
    }
    // Not finite: clears nothing.
    WorldBounds open{Vec3(0.0f), Vec3(std::numeric_limits<float>::infinity())};
    Vec3 centre;
    const MarginBound bound(Vec3(1.0f), 1e-4f, 1e-6f, centre, MarginBound::hull_term(open, centre));
    EXPECT_FALSE(bound.clears(1e30f, 1.0f, 1.0f));
}

TEST(SceneIndexGuards, GrazingRaysAtTheEdgesOfSmallPrimitives)
{
    // Rays from afar through points just around a primitive's silhouette,
    // where rounding decides the exact test and the bounds must not cull first.
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    Comparer compare(rt.bvh, index);
    std::vector<Node*> nodes;
    collect_nodes(rt.bvh, nodes);
    std::mt19937 rng(61u);
    std::uniform_real_distribution<float> offset_exponent(-7.0f, -1.0f);
    std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
    for (int i = 0; i < 20000; ++i) {
        const Node* n = nodes[pick(rng)];
        const Vec3 eye = (i % 2 == 0 ? 40.0f : 13.0f) * random_unit(rng);
        // A point on the unit sphere or on an edge of the unit cube, pushed a
        // little outwards or inwards, in the primitive's frame.
        Vec3 local = random_unit(rng);
        if (i % 3 == 0) {
            local = glm::sign(local);
            local[i % 3 == 0 ? (i / 3) % 3 : 0] = 2.0f * std::uniform_real_distribution<float>(0, 1)(rng) - 1.0f;
        }
        const float push = (i % 4 < 2 ? 1.0f : -1.0f) * std::pow(10.0f, offset_exponent(rng));
        const Vec3 target = Vec3(n->transfo * Vec4(local * (1.0f + push), 1.0f));
        compare.closest(eye, target - eye);
        compare.shadow(eye, glm::normalize(target - eye));
    }
}

TEST(SceneIndexGuards, FarOriginsWithShortDirectionsGrazingSmallRotatedBoxes)
{
    // Carried into a primitive's frame, a ray's direction is rounded by the
    // origin's length over its own: from afar with a short direction the
    // local ray may cross a small box that the world ray passes by a hair.
    BVH root(scale(4.0f));
    for (int i = 0; i < 8; ++i) {
        const Vec3 at(float(i % 2) - 0.5f, float((i / 2) % 2) - 0.5f, float(i / 4) - 0.5f);
        const Vec3 axis = glm::normalize(Vec3(1.0f, float(i) - 3.5f, 2.0f));
        root.add_node(new Cube(translate(at) * glm::rotate(Mat4(1.0f), 0.4f + 0.3f * float(i), axis) *
                                   scale(0.1f, 0.07f, 0.13f),
                               ROUGE, 0.0f, 0.0f));
    }
    const SceneIndex index(&root);
    Comparer compare(&root, index);
    std::mt19937 rng(71u);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    for (int i = 0; i < 5000; ++i) {
        // A point near an edge of a box, a little outside or inside.
        const Node* n = root.nodes[rng() % root.nodes.size()];
        Vec3 local = glm::sign(random_unit(rng));
        local[i % 3] = 2.0f * u01(rng) - 1.0f;
        const float push = (i % 2 ? 1.0f : -1.0f) * std::pow(10.0f, -1.0f - 4.0f * u01(rng));
        const Vec3 target = Vec3(n->transfo * Vec4(local * (1.0f + push), 1.0f));
        // From 30 to 1000 away, with a direction 10 to 10^5 times shorter than the way there.
        const Vec3 eye = std::pow(10.0f, 1.5f + 1.5f * u01(rng)) * random_unit(rng);
        const Vec3 V = (target - eye) * std::pow(10.0f, -1.0f - 4.0f * u01(rng));
        compare.closest(eye, V);
        compare.shadow(eye, V);
    }
    EXPECT_GT(compare.hits, 2000);
    free_contents(&root);
}

TEST(SceneIndexGuards, RaysAlongTheInsideOfBoxFaces)
{
    // Rays that start just inside a box's face and run along it: the box
    // test may then see no face crossed at all, and the walk must miss what
    // the box holds exactly where the box test does. Cubes touch the faces
    // from inside, in the root and in a child.
    BVH root(scale(10.0f));
    root.add_node(new Cube(translate(1.0f, 0.0f, 9.95f) * scale(0.5f, 0.5f, 0.05f), ROUGE, 0.0f, 0.0f));
    root.add_node(new Cube(translate(3.0f, 0.0f, 9.9f) * scale(0.5f, 0.5f, 0.0999f), VERT, 0.0f, 0.0f));
    BVH* child = root.add_child(translate(-5.0f, 0.0f, 0.0f) * scale(2.0f));
    child->add_node(new Cube(translate(-4.5f, 0.0f, 1.95f) * scale(0.25f, 0.5f, 0.05f), BLEU, 0.0f, 0.0f));
    const SceneIndex index(&root);
    Comparer compare(&root, index);
    const float insets[] = {0.0f, 1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1e-2f};
    const float slopes[] = {0.0f, 1e-6f, -1e-6f, 5e-5f, -5e-5f, 1e-4f, 2e-4f, -2e-4f, 1e-3f, -1e-2f};
    const float lengths[] = {1e-3f, 1.0f, 1e3f};
    // The top face of the root and of the child, in each one's own frame.
    const struct
    {
        const Mat4& frame;
        Vec3 along;
    } faces[] = {{root.transfo, {1, 0, 0}}, {root.transfo, {0.6f, 0.8f, 0}}, {child->transfo, {1, 0, 0}},
                 {child->transfo, {0.3f, -0.1f, 0}}};
    for (const auto& face : faces)
        for (const float inset : insets)
            for (const float slope : slopes)
                for (const float length : lengths)
                    for (const float x : {-0.9f, 0.0f, 0.999f}) {
                        const Vec3 P(face.frame * Vec4(x, 0.0f, 1.0f - inset, 1.0f));
                        const Vec3 V = length * glm::normalize(Vec3(face.frame * Vec4(face.along + Vec3(0, 0, slope), 0.0f)));
                        compare.closest(P, V);
                        compare.shadow(P, V);
                    }
    EXPECT_GT(compare.hits, 200);
    free_contents(&root);
}

struct OddRay
{
    const char* name;
    Vec3 P;
    Vec3 V;
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const OddRay kOddRays[] = {
    {"axis_aligned", Vec3(0.0f, 0.0f, 30.0f), Vec3(0.0f, 0.0f, -1.0f)},
    {"axis_aligned_through_gap", Vec3(0.0f, 1.0f, 30.0f), Vec3(0.0f, 0.0f, -1.0f)},
    {"negative_zero_components", Vec3(0.5f, 0.5f, -30.0f), Vec3(-0.0f, -0.0f, 3.0f)},
    {"huge_origin", Vec3(3e7f, -2e7f, 1e7f), Vec3(-3e7f, 2e7f, -1e7f)},
    {"tiny_direction", Vec3(20.0f, -20.0f, 14.0f), Vec3(-2e-5f, 2e-5f, -1.4e-5f)},
    {"very_tiny_direction", Vec3(20.0f, -20.0f, 14.0f), Vec3(-2e-12f, 2e-12f, -1.4e-12f)},
    {"denormal_direction", Vec3(0.0f, 0.0f, 30.0f), Vec3(0.0f, 0.0f, -1e-40f)},
    {"zero_direction", Vec3(0.0f, 0.0f, 30.0f), Vec3(0.0f)},
    {"long_direction", Vec3(20.0f, -20.0f, 14.0f), Vec3(-2e8f, 2e8f, -1.4e8f)},
    {"nan_origin", Vec3(kNaN, 0.0f, 30.0f), Vec3(0.0f, 0.0f, -1.0f)},
    {"nan_direction", Vec3(0.0f, 0.0f, 30.0f), Vec3(0.0f, kNaN, -1.0f)},
    {"infinite_direction", Vec3(0.0f, 0.0f, 30.0f), Vec3(0.0f, 0.0f, -kInf)},
    {"infinite_origin", Vec3(0.0f, 0.0f, kInf), Vec3(0.0f, 0.0f, -1.0f)},
};

class SceneIndexOddRays : public ::testing::TestWithParam<OddRay>
{
};

TEST_P(SceneIndexOddRays, MatchTheHierarchy)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    Comparer compare(rt.bvh, index);
    const OddRay& r = GetParam();
    compare.closest(r.P, r.V);
    compare.shadow(r.P, r.V);
    // The same ray scaled about the guard thresholds, both ways.
    std::mt19937 rng(41u);
    std::uniform_real_distribution<float> jitter(-0.01f, 0.01f);
    for (float s : {1e-6f, 1e-4f, 1e-3f, 1e-2f, 0.1f, 10.0f, 1e4f}) {
        const Vec3 V = s * r.V + Vec3(jitter(rng), jitter(rng), jitter(rng)) * s;
        compare.closest(r.P, V);
        compare.shadow(r.P, V);
    }
}

INSTANTIATE_TEST_SUITE_P(Guards, SceneIndexOddRays, ::testing::ValuesIn(kOddRays),
                         [](const ::testing::TestParamInfo<OddRay>& info) { return std::string(info.param.name); });

TEST(SceneIndexGuards, RaysNearTheGuardThresholdsMatch)
{
    // Secondary rays from surface points with directions from normal down to
    // far below the origin's magnitude, where rounding of the local ray grows.
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const SceneIndex index(rt.bvh);
    Comparer compare(rt.bvh, index);
    std::mt19937 rng(51u);
    std::uniform_real_distribution<float> exponent(-9.0f, 3.0f);
    for (int i = 0; i < 4000; ++i) {
        const Vec3 P = 25.0f * random_unit(rng);
        Vec3 hit;
        if (!compare.closest(P, -P, &hit))
            continue;
        const Vec3 V = std::pow(10.0f, exponent(rng)) * random_unit(rng);
        compare.closest(hit, V);
        compare.shadow(hit, V);
    }
}

// ---------------------------------------------------------------- whole images

class CoreApp
{
public:
    CoreApp()
    {
        static int argc = 1;
        static char name[] = "test_scene_index";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            app_ = std::make_unique<QCoreApplication>(argc, argv);
    }

private:
    std::unique_ptr<QCoreApplication> app_;
};

struct View
{
    const char* name;
    bool start_up;
    Vec3 eye;
    Vec3 target;
};

const View kViews[] = {
    {"start_up", true, Vec3(0), Vec3(0)},
    {"oblique", false, Vec3(20, -20, 14), Vec3(0, 0, 0)},
    {"low", false, Vec3(-13, 9, 4), Vec3(0, 0, 3)},
    {"grazing", false, Vec3(0.5f, -22, 2), Vec3(0, 0, 2)},
};

CameraSnapshot snapshot_of(const View& view, int size)
{
    static CoreApp app;
    qglviewer::Camera camera;
    camera.setScreenWidthAndHeight(size, size);
    camera.setSceneRadius(10.0);
    camera.setSceneCenter(qglviewer::Vec(0, 0, 0));
    camera.showEntireScene();
    if (!view.start_up) {
        camera.setPosition(qglviewer::Vec(view.eye.x, view.eye.y, view.eye.z));
        camera.setUpVector(qglviewer::Vec(0, 0, 1));
        camera.lookAt(qglviewer::Vec(view.target.x, view.target.y, view.target.z));
    }
    return CameraSnapshot::of(camera);
}

// The image as the workers compute it: interleaved rows, one ray per pixel.
std::vector<Vec3> render(RTracer& rt, const CameraSnapshot& camera, int size, int depth)
{
    std::vector<Vec3> image(size_t(size) * size);
    const int workers = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t) {
        threads.emplace_back([&, t] {
            for (int y = t; y < size; y += workers)
                for (int x = 0; x < size; ++x) {
                    Vec3 P, V;
                    camera.primary_ray(x, y, P, V);
                    image[size_t(y) * size + x] = rt.ColorRayBVH(P, V, depth);
                }
        });
    }
    for (std::thread& t : threads)
        t.join();
    return image;
}

struct ImageCase
{
    bool menger;
    int view;
};

class SceneIndexImages : public ::testing::TestWithParam<ImageCase>
{
};

TEST_P(SceneIndexImages, EqualTheHierarchysImagesAtEveryDepth)
{
    const ImageCase& c = GetParam();
    const int size = 160;
    RTracer rt(nullptr);
    if (c.menger)
        build_menger_scene(rt);
    else
        build_basic_scene(rt);
    const SceneIndex index(rt.bvh);
    const CameraSnapshot camera = snapshot_of(kViews[c.view], size);
    rt.posLum = Vec3(glm::inverse(camera.modelview_matrix()) * Vec4(300.0f, 1000.0f, 1000.0f, 1.0f));
    for (int depth = 0; depth <= 4; ++depth) {
        rt.index = nullptr;
        const std::vector<Vec3> expected = render(rt, camera, size, depth);
        rt.index = &index;
        const std::vector<Vec3> actual = render(rt, camera, size, depth);
        int differing = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (!same_bits(actual[i], expected[i]))
                ++differing;
        EXPECT_EQ(differing, 0) << "depth " << depth;
    }
}

INSTANTIATE_TEST_SUITE_P(Views, SceneIndexImages,
                         ::testing::Values(ImageCase{true, 0}, ImageCase{true, 1}, ImageCase{true, 2},
                                           ImageCase{true, 3}, ImageCase{false, 0}, ImageCase{false, 1},
                                           ImageCase{false, 2}, ImageCase{false, 3}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             return std::string(info.param.menger ? "menger_" : "basic_") +
                                    kViews[info.param.view].name;
                         });

} // namespace
