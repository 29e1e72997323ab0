// The two fixed scenes and the Menger construction.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

// Builds the Menger scene, the basic scene and single sponges, then checks the resulting trees:
// node types, totals, placement and colour. The count function walks a tree recursively and adds
// to a Counts owned by the caller, so one object gathers the totals of the whole tree. Many checks
// reach nodes and children by index, so they hold the builders to a fixed order of insertion as
// well as to the contents. The last test also sends rays through the basic scene, tying the tree
// to what is hit and shaded.
struct Counts
{
    int cubes = 0, spheres = 0, cylinders = 0, boxes = 0;
    int nodes() const { return cubes + spheres + cylinders; }
};

// Adds to c without resetting it, so the caller must start from a fresh Counts. The box passed in
// is counted too, root included.
void count(const BVH* b, Counts& c)
{
    ++c.boxes;
    for (Node* n : b->nodes) {
        // Each comparison adds 1 or 0. A node of some other type would raise no counter, and the
        // total would fall short.
        c.cubes += dynamic_cast<Cube*>(n) != nullptr;
        c.spheres += dynamic_cast<Sphere*>(n) != nullptr;
        c.cylinders += dynamic_cast<Cylinder*>(n) != nullptr;
    }
    for (const BVH* child : b->children)
        count(child, c);
}

TEST(MengerScene, HasItsShapeAndCounts)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    ASSERT_NE(rt.bvh, nullptr);
    EXPECT_TRUE(rt.primitives.empty());

    Counts c;
    count(rt.bvh, c);
    // Each sponge of 547 nodes holds 20 * 20 = 400 cubes and 20 * 7 + 7 = 147 spheres. There are
    // 27 of them: 20 inside the big sponge and 7 beside it. That gives 27 * 400 = 10800 cubes, and
    // 27 * 147 + 7 = 3976 spheres with the big sponge's own seven. The floor makes 14777.
    EXPECT_EQ(c.nodes(), 14777);
    EXPECT_EQ(c.cylinders, 1);
    EXPECT_EQ(c.cubes, 10800);
    EXPECT_EQ(c.spheres, 3976);
    // The root, its 8 children and the 20 boxes below the first child.
    EXPECT_EQ(c.boxes, 29);

    const BVH& root = *rt.bvh;
    EXPECT_EQ(root.transfo, scale(12.0f));
    ASSERT_EQ(root.nodes.size(), 1u);
    Node* floor = root.nodes[0];
    EXPECT_NE(dynamic_cast<Cylinder*>(floor), nullptr);
    EXPECT_EQ(floor->Col, GRIS);
    EXPECT_EQ(floor->spec, 0.5f);
    EXPECT_EQ(floor->transp, 0.0f);
    // The disc's top face lies just below z = 0.
    EXPECT_NEAR(transform_point(floor->transfo, Vec3(0, 0, 1)).z, -0.0001f, 1e-6f);

    // Fatal on a mismatch, because the checks below index all eight children.
    ASSERT_EQ(root.children.size(), 8u);
    EXPECT_EQ(root.children[0]->nodes.size(), 7u);
    EXPECT_EQ(root.children[0]->children.size(), 20u);
    for (const BVH* sub : root.children[0]->children) {
        EXPECT_EQ(sub->nodes.size(), 547u);
        EXPECT_TRUE(sub->children.empty());
    }
    const Vec3 ring_colours[6] = {ROUGE, VERT, ORANGE, CYAN, MAGENTA, BLEU};
    for (int k = 1; k < 8; ++k) {
        const BVH* sponge = root.children[k];
        EXPECT_EQ(sponge->nodes.size(), 547u) << k;
        EXPECT_TRUE(sponge->children.empty()) << k;
        // Child 1 stands apart from the ring; children 2 to 7 take ring colours 0 to 5.
        const Vec3 expected = k == 1 ? VERT : ring_colours[k - 2];
        EXPECT_EQ(sponge->nodes[0]->Col, expected) << k;
    }
    EXPECT_EQ(root.children[0]->children[0]->nodes[0]->Col, ROUGE);
}

TEST(MengerScene, SpongesSitWhereTheSceneSays)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    const BVH& root = *rt.bvh;
    // Transforming the origin yields the box's centre. The root's scale of 12 is not applied to
    // it, so the centres are compared as the child transforms give them.
    const Vec3 big_centre = transform_point(root.children[0]->transfo, Vec3(0));
    EXPECT_EQ(big_centre, Vec3(0, 0, 3));
    EXPECT_NEAR(transform_point(root.children[1]->transfo, Vec3(0)).z, 7.0f, 1e-6f);
    for (int a = 0; a < 6; ++a) {
        // The ring starts at 30 degrees and steps by 60, so a = 0 expects a centre near (6.06,
        // 3.5, 1.5).
        const float theta = glm::radians(30.0f + 60.0f * float(a));
        const Vec3 centre = transform_point(root.children[2 + a]->transfo, Vec3(0));
        EXPECT_NEAR(centre.x, 7.0f * std::cos(theta), 1e-5f) << a;
        EXPECT_NEAR(centre.y, 7.0f * std::sin(theta), 1e-5f) << a;
        EXPECT_NEAR(centre.z, 1.5f, 1e-6f) << a;
    }
}

TEST(Menger, DepthZeroAppendsTwentyCubesThenSevenSpheres)
{
    BVH b(Mat4(1.0f));
    menger_bvh(&b, Mat4(1.0f), 0, 3);
    ASSERT_EQ(b.nodes.size(), 27u);
    EXPECT_TRUE(b.children.empty());
    // Cutting the span from -1 to 1 into thirds puts the cell centres at -2/3, 0 and 2/3.
    const float x = 2.0f / 3.0f;
    // The 12 edge cells, with one zero coordinate, come before the 8 corners. The 7 cells with two
    // or three zeros hold the spheres instead.
    const Vec3 cells[20] = {
        {x, x, 0},   {-x, x, 0},  {-x, -x, 0}, {x, -x, 0},  {x, 0, x},   {-x, 0, x},   {-x, 0, -x},
        {x, 0, -x},  {0, x, x},   {0, -x, x},  {0, -x, -x}, {0, x, -x},  {x, x, x},    {-x, x, x},
        {-x, -x, x}, {x, -x, x},  {x, x, -x},  {-x, x, -x}, {-x, -x, -x}, {x, -x, -x},
    };
    for (int k = 0; k < 20; ++k) {
        const Node* n = b.nodes[k];
        ASSERT_NE(dynamic_cast<const Cube*>(n), nullptr) << k;
        // Scale 0.3 rather than 1/3 leaves a thin gap between neighbouring cubes. The comparison
        // is exact, so even a rounding change in how the matrix is built can fail it.
        EXPECT_EQ(n->transfo, translate(cells[k]) * scale(0.3f)) << k;
        EXPECT_EQ(n->Col, CYAN);
        EXPECT_EQ(n->spec, 0.2f);
        EXPECT_EQ(n->transp, 0.0f);
    }
    const Node* centre = b.nodes[20];
    ASSERT_NE(dynamic_cast<const Sphere*>(centre), nullptr);
    EXPECT_EQ(centre->transfo, scale(0.8f * 0.3f));
    EXPECT_EQ(centre->Col, BLEU);
    EXPECT_EQ(centre->spec, 0.6f);
    const Vec3 holes[6] = {{x, 0, 0}, {-x, 0, 0}, {0, x, 0}, {0, -x, 0}, {0, 0, x}, {0, 0, -x}};
    for (int k = 0; k < 6; ++k) {
        const Node* n = b.nodes[21 + k];
        ASSERT_NE(dynamic_cast<const Sphere*>(n), nullptr) << k;
        EXPECT_EQ(n->transfo, translate(holes[k]) * scale(0.5f * 0.3f)) << k;
        EXPECT_EQ(n->Col, GRIS);
        EXPECT_EQ(n->spec, 0.8f);
    }
}

TEST(Menger, ColourChangesCubesOnlyAndIsClampedIntoThePalette)
{
    const struct
    {
        int c;
        // Colours run from index 0 to 6: -3 falls back to 0, while 7 and 1000 stop at 6.
        Vec3 colour;
    } cases[] = {{0, ROUGE}, {2, ORANGE}, {6, JAUNE}, {-3, ROUGE}, {7, JAUNE}, {1000, JAUNE}};
    // Built with colour 1, which is not among the cases, as the baseline for transforms and sphere
    // colours. Comparing by index works only if the colour leaves the node order alone.
    BVH reference(Mat4(1.0f));
    menger_bvh(&reference, scale(2.0f), 1, 1);
    ASSERT_EQ(reference.nodes.size(), 547u);
    for (const auto& c : cases) {
        BVH b(Mat4(1.0f));
        menger_bvh(&b, scale(2.0f), 1, c.c);
        ASSERT_EQ(b.nodes.size(), 547u);
        for (size_t k = 0; k < b.nodes.size(); ++k) {
            const bool cube = dynamic_cast<Cube*>(b.nodes[k]) != nullptr;
            EXPECT_EQ(b.nodes[k]->transfo, reference.nodes[k]->transfo);
            if (cube)
                EXPECT_EQ(b.nodes[k]->Col, c.colour) << c.c;
            else
                EXPECT_EQ(b.nodes[k]->Col, reference.nodes[k]->Col) << "spheres keep their colours";
        }
    }
}

TEST(Menger, DepthTwoSplitsIntoTwentyChildren)
{
    BVH b(Mat4(1.0f));
    menger_bvh(&b, Mat4(1.0f), 2, 0);
    // At depth 2 only the seven spheres stay in the box itself. Each of the 20 cells becomes a
    // child box holding a flat depth 1 sponge of 20 * 27 + 7 = 547 nodes.
    EXPECT_EQ(b.nodes.size(), 7u);
    ASSERT_EQ(b.children.size(), 20u);
    for (const BVH* child : b.children) {
        EXPECT_EQ(child->nodes.size(), 547u);
        EXPECT_TRUE(child->children.empty());
    }
    EXPECT_EQ(b.children[0]->transfo, translate(2.0f / 3.0f, 2.0f / 3.0f, 0.0f) * scale(0.3f));
}

TEST(BasicScene, HoldsThreeShapesInAnEnclosingBox)
{
    RTracer rt(nullptr);
    build_basic_scene(rt);
    const BVH& root = *rt.bvh;
    EXPECT_TRUE(root.children.empty());
    ASSERT_EQ(root.nodes.size(), 3u);
    EXPECT_NE(dynamic_cast<Cube*>(root.nodes[0]), nullptr);
    EXPECT_NE(dynamic_cast<Sphere*>(root.nodes[1]), nullptr);
    EXPECT_NE(dynamic_cast<Cylinder*>(root.nodes[2]), nullptr);
    EXPECT_EQ(root.nodes[0]->transfo, Mat4(1.0f));
    EXPECT_EQ(root.nodes[1]->transfo, translate(0, 3, 0));
    EXPECT_EQ(root.nodes[2]->transfo, translate(0, -3, 0));
    EXPECT_EQ(root.nodes[0]->Col, VERT);
    EXPECT_EQ(root.nodes[1]->Col, ROUGE);
    EXPECT_EQ(root.nodes[2]->Col, ROUGE);
    for (const Node* n : root.nodes) {
        EXPECT_EQ(n->spec, 0.0f);
        EXPECT_EQ(n->transp, 0.0f);
    }
    // Every corner of every shape's unit box lies inside the root box.
    for (const Node* n : root.nodes)
        for (int corner = 0; corner < 8; ++corner) {
            // The three bits of corner choose the signs of x, y and z: corner 5 gives (1, -1, 1).
            const Vec3 local(corner & 1 ? 1 : -1, corner & 2 ? 1 : -1, corner & 4 ? 1 : -1);
            // The node transform and the root's inverse carry the corner into the root's frame,
            // where the box spans -1 to 1 on each axis.
            const Vec3 inRoot = transform_point(root.inv_transfo, transform_point(n->transfo, local));
            for (int k = 0; k < 3; ++k)
                EXPECT_LE(std::abs(inRoot[k]), 1.0f);
        }
}

TEST(BasicScene, RaysFindTheSphereAndTheCylinderBesideTheCube)
{
    RTracer rt(nullptr);
    build_basic_scene(rt);
    rt.posLum = Vec3(0, 0, 20);
    const struct
    {
        Vec3 target;
        int node;
    } cases[] = {{{0, 3, 0}, 1}, {{0, -3, 0}, 2}, {{0, 0, 0}, 0}};
    for (const auto& c : cases) {
        // The ray to the sphere passes y = 1 at z of about 6.7, well above the cube's top at z =
        // 1, so the cube cannot block it.
        const Vec3 eye(0, 0, 10); // looking down: nothing in front of the sphere or cylinder
        Inter I;
        rt.closest_hit(eye, c.target - eye, I);
        EXPECT_EQ(I.node, rt.bvh->nodes[c.node]) << c.node;
        // A miss is shaded black, so a colour other than black confirms that the shading found a
        // surface too.
        EXPECT_NE(rt.ColorRayBVH(eye, c.target - eye, 0), Vec3(0.0f)) << c.node;
    }
}

} // namespace
