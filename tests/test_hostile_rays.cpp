// Rays nobody aims on purpose: on surfaces, edges and corners, inside shapes
// and boxes; zero, axis-aligned, nearly parallel, tiny, huge, infinite, NaN.
// Each must give a colour in 0..1, and the index must agree with the hierarchy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A small scene with every kind of shape, transparency and a bent scale.
void build_mixed_scene(RTracer& rt)
{
    // The root box spans -10 to 10 on each axis and the child added below spans 2 to 6, so the
    // shapes lie within the boxes that hold them.
    rt.bvh = new BVH(scale(10.0f));
    rt.add_cube_bvh(rt.bvh, Mat4(1.0f), VERT, 0.3f, 0.5f);
    rt.add_sphere_bvh(rt.bvh, translate(0, 3, 0), ROUGE, 0.7f, 0.25f);
    rt.add_cylinder_bvh(rt.bvh, translate(0, -3, 0) * scale(1, 2, 0.5f), BLEU, 0.0f, 1.0f);
    BVH* child = rt.bvh->add_child(translate(4, 4, 4) * scale(2.0f));
    // A shape's matrix is used alone, not composed with its box's, so it repeats the child's
    // translate(4, 4, 4) to land inside that box.
    rt.add_cube_bvh(child, translate(4, 4, 4) * rotateZ(30.0f) * scale(0.5f, 1.0f, 1.5f), JAUNE, 1.0f, 0.0f);
    rt.add_sphere_bvh(child, translate(4.5f, 4, 4) * scale(0.7f), CYAN, 0.0f, 0.5f);
    rt.add_cube_bvh(child, translate(4, 4, 4) * scale(0.7f), MAGENTA, 0.2f, 0.5f);
}

struct SceneCase
{
    const char* name;
    std::function<void(RTracer&)> build;
};

// Appends a box before its descendants, always in the same order, so the seeded picks made from
// these lists land on the same shapes from run to run.
void collect(const BVH* b, std::vector<const Node*>& nodes, std::vector<const BVH*>& boxes)
{
    boxes.push_back(b);
    nodes.insert(nodes.end(), b->nodes.begin(), b->nodes.end());
    for (const BVH* child : b->children)
        collect(child, nodes, boxes);
}

// Surface points, edges, corners and centres of shapes and boxes, and a few absurd points.
std::vector<Vec3> hostile_origins(const BVH* root, std::mt19937& rng)
{
    std::vector<const Node*> nodes;
    std::vector<const BVH*> boxes;
    collect(root, nodes, boxes);
    std::vector<Vec3> origins = {Vec3(0), Vec3(1e30f), Vec3(-3e38f, 0, 0), Vec3(kInf, 0, 0), Vec3(kNaN),
                                 Vec3(0, 0, -30)};
    // In a unit shape's own space: centre, corner, edge, face centre, cap centre and a point of
    // the cylinder's rim, as 0.7071 squared twice is about 1.
    const Vec3 local_points[] = {{0, 0, 0}, {1, 1, 1}, {1, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0.70710677f, 0.70710677f, 1}};
    // The scene needs at least one shape: with none, nodes.size() - 1 would wrap to the largest
    // size_t and the pick would index past the end.
    std::uniform_int_distribution<size_t> pick_node(0, nodes.size() - 1), pick_box(0, boxes.size() - 1);
    for (int k = 0; k < 6; ++k) {
        const Node* n = nodes[pick_node(rng)];
        const BVH* b = boxes[pick_box(rng)];
        for (const Vec3& p : local_points) {
            // Carried into the world by each matrix: the corner (1, 1, 1) of the mixed scene's
            // root box becomes (10, 10, 10).
            origins.push_back(transform_point(n->transfo, p));
            origins.push_back(transform_point(b->transfo, p));
        }
    }
    return origins;
}

std::vector<Vec3> hostile_directions(std::mt19937& rng)
{
    // Face tests skip a direction component that is not above Epsilon, so the list holds Epsilon
    // itself and the next float on either side of it.
    const float e = Node::Epsilon;
    std::vector<Vec3> directions = {
        {0, 0, 0},
        {1, 0, 0},
        {0, -1, 0},
        {0, 0, 1},
        {e, 0, 1},
        {std::nextafter(e, 1.0f), 0, 1},
        {std::nextafter(e, 0.0f), -1, 0},
        {-e, e, 1},
        {1e-30f, 0, 0},
        {1e-38f, 1e-38f, 1e-38f},
        {1e-20f, -2e-20f, 3e-20f},
        {1e30f, 0, 0},
        {3e38f, 3e38f, -3e38f},
        {kInf, 0, 0},
        {0, -kInf, 1},
        {kNaN, 0, 1},
        {kNaN, kNaN, kNaN},
    };
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int k = 0; k < 6; ++k)
        directions.push_back(glm::normalize(Vec3(n(rng), n(rng), n(rng))));
    return directions;
}

// Compares bytes because == would call two equal NaNs different and take 0 and -0 for the same.
bool same_bits(const Vec3& a, const Vec3& b)
{
    return std::memcmp(&a, &b, sizeof(Vec3)) == 0;
}

TEST(HostileRays, GiveColoursInRangeAndTheIndexAgrees)
{
    const SceneCase scenes[] = {
        {"menger", build_menger_scene},
        {"basic", build_basic_scene},
        {"mixed", build_mixed_scene},
    };
    for (const SceneCase& scene : scenes) {
        RTracer reference(nullptr);
        scene.build(reference);
        RTracer indexed(nullptr);
        indexed.bvh = reference.bvh;
        // Built once the scene is complete, from the very hierarchy both tracers share, so a
        // difference in colour can only come from how a ray is answered.
        const SceneIndex index(reference.bvh);
        indexed.index = &index;

        std::mt19937 rng(42);
        // Origins are drawn before directions from one generator; swapping the two calls changes
        // both samples.
        const std::vector<Vec3> origins = hostile_origins(reference.bvh, rng);
        const std::vector<Vec3> directions = hostile_directions(rng);
        const Vec3 lights[] = {Vec3(300, 1000, 1000), Vec3(0), Vec3(kNaN)};
        int mismatches = 0;
        for (const Vec3& light : lights) {
            reference.posLum = indexed.posLum = light;
            for (const Vec3& P : origins)
                for (const Vec3& V : directions)
                    for (int depth : {0, 1, 3}) {
                        // The range check below is written with >= and <= joined by &&, so a NaN
                        // channel fails it too.
                        const Vec3 c = reference.ColorRayBVH(P, V, depth);
                        for (int k = 0; k < 3; ++k)
                            ASSERT_TRUE(c[k] >= 0.0f && c[k] <= 1.0f)
                                << scene.name << " channel " << k << " = " << c[k] << " from (" << P.x << ","
                                << P.y << "," << P.z << ") along (" << V.x << "," << V.y << "," << V.z << ")";
                        // Mismatches are counted, not asserted, so a failure reports how many of
                        // the scene's rays differ instead of stopping at the first.
                        mismatches += !same_bits(c, indexed.ColorRayBVH(P, V, depth));
                    }
        }
        EXPECT_EQ(mismatches, 0) << scene.name;
    }
}

} // namespace
