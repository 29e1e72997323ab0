// The box hierarchy: what it culls, what the record prunes, and the callback contract.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "Solvane/solvane.h"

namespace {

Inter fresh_record()
{
    Inter I;
    I.a_min = FLT_MAX;
    I.node = nullptr;
    return I;
}

auto always_true = [](Node*) { return true; };

TEST(Hierarchy, AddChildStoresItsMatrixUnchanged)
{
    BVH root(scale(12.0f));
    const Mat4 m = translate(1, 2, 3) * scale(0.5f);
    BVH* child = root.add_child(m);
    EXPECT_EQ(child->transfo, m);
    EXPECT_EQ(child->inv_transfo, glm::inverse(m));
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0], child);
}

TEST(Hierarchy, APrimitiveOutsideItsBoxIsNeverHit)
{
    BVH root(scale(12.0f));
    Sphere outside(translate(20, 0, 0), ROUGE, 0, 0);
    root.add_node(&outside);
    // Straight down onto the sphere, never crossing the root's box.
    const Vec3 P(20, 0, 30), V(0, 0, -1);
    Inter I = fresh_record();
    root.intersecte(P, V, &I, always_true);
    EXPECT_EQ(I.node, nullptr);
    Vec3 O, D;
    to_local(outside.inv_transfo, P, V, O, D);
    EXPECT_TRUE(outside.intersecte(O, D, nullptr)) << "the sphere itself is there";
}

TEST(Hierarchy, ABoxBehindTheOriginIsSkippedWithItsSubtree)
{
    BVH root(scale(100.0f));
    BVH* behind = root.add_child(translate(0, 0, -10));
    Cube big(scale(50.0f), ROUGE, 0, 0); // would be hit from inside
    behind->add_node(&big);
    Inter I = fresh_record();
    root.intersecte(Vec3(0, 0, 0), Vec3(0, 0, 1), &I, always_true);
    EXPECT_EQ(I.node, nullptr);
}

// A child box whose near face is at parameter `entry` along +x from the origin.
struct PruneCase
{
    const char* name;
    Vec3 origin;
    float recorded;
    bool visited;
};

TEST(Hierarchy, TheRecordPrunesBoxesMetBeyondIt)
{
    const PruneCase cases[] = {
        {"box met at 3 before a hit at 4", {-4, 0, 0}, 4.0f, true},
        {"box met at 5 after a hit at 4", {-6, 0, 0}, 4.0f, false},
        {"origin inside, exit at 6, record 5", {-5, 0, 0}, 5.0f, false},
        {"origin inside, exit at 6, record 7", {-5, 0, 0}, 7.0f, true},
    };
    for (const PruneCase& c : cases) {
        // The child box spans x in [-1, 1]; the origin at x = -4 meets it at 3, x = -6 at 5.
        // For "inside" cases the child spans [-7, 1], left through x = 1 at 6.
        const bool inside = c.name[0] == 'o';
        BVH box(inside ? translate(-3, 0, 0) * scale(4, 1, 1) : Mat4(1.0f));
        Sphere s(scale(0.5f), ROUGE, 0, 0);
        box.add_node(&s);
        Inter I = fresh_record();
        I.a_min = c.recorded;
        box.intersecte(c.origin, Vec3(1, 0, 0), &I, always_true);
        EXPECT_EQ(I.node == &s, c.visited) << c.name;
    }
}

TEST(Hierarchy, AnyHitReportsInDepthFirstOrder)
{
    // root: a, b; child 1: c, with child 1.1: d; child 2: e. All on the ray.
    BVH root(scale(100.0f));
    Cube a(translate(0, 0, 10), ROUGE, 0, 0), b(translate(0, 0, 20), ROUGE, 0, 0);
    root.add_node(&a);
    root.add_node(&b);
    BVH* c1 = root.add_child(scale(50.0f));
    Cube c(translate(0, 0, 30), ROUGE, 0, 0);
    c1->add_node(&c);
    BVH* c11 = c1->add_child(scale(40.0f));
    Cube d(translate(0, 0, 5), ROUGE, 0, 0);
    c11->add_node(&d);
    BVH* c2 = root.add_child(scale(50.0f));
    Cube e(translate(0, 0, 15), ROUGE, 0, 0);
    Cube missed(translate(10, 10, 15), ROUGE, 0, 0);
    c2->add_node(&missed);
    c2->add_node(&e);
    BVH* away = root.add_child(translate(30, 30, 0));
    Cube hidden(translate(30, 30, 0), ROUGE, 0, 0);
    away->add_node(&hidden);

    std::vector<Node*> order;
    root.intersecte(Vec3(0, 0, -60), Vec3(0, 0, 1), nullptr, [&](Node* n) {
        order.push_back(n);
        return false;
    });
    EXPECT_EQ(order, (std::vector<Node*>{&a, &b, &c, &d, &e}));

    // A true answer stops only the box it came from: its children are skipped,
    // its siblings are still visited.
    order.clear();
    root.intersecte(Vec3(0, 0, -60), Vec3(0, 0, 1), nullptr, [&](Node* n) {
        order.push_back(n);
        return true;
    });
    EXPECT_EQ(order, (std::vector<Node*>{&a}));

    order.clear();
    c1->intersecte(Vec3(0, 0, -60), Vec3(0, 0, 1), nullptr, [&](Node* n) {
        order.push_back(n);
        return true;
    });
    EXPECT_EQ(order, (std::vector<Node*>{&c}));

    BVH parent(scale(100.0f));
    parent.children = {c1, c2};
    order.clear();
    parent.intersecte(Vec3(0, 0, -60), Vec3(0, 0, 1), nullptr, [&](Node* n) {
        order.push_back(n);
        return true;
    });
    EXPECT_EQ(order, (std::vector<Node*>{&c, &e}));
}

TEST(Hierarchy, ClosestHitNeverConsultsTheCallbackAndFindsTheNearest)
{
    BVH root(scale(100.0f));
    Cube far_cube(translate(0, 0, 20), ROUGE, 0, 0), near_cube(translate(0, 0, 5), VERT, 0, 0);
    root.add_node(&far_cube);
    root.add_child(scale(50.0f))->add_node(&near_cube);
    int calls = 0;
    Inter I = fresh_record();
    root.intersecte(Vec3(0, 0, -60), Vec3(0, 0, 1), &I, [&](Node*) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(I.node, &near_cube);
    EXPECT_EQ(I.a_min, 64.0f);
    EXPECT_EQ(I.inter_dir, 4);
}

TEST(Hierarchy, PrimitivesUseTheirOwnTransformAlone)
{
    BVH root(scale(100.0f));
    BVH* shifted = root.add_child(translate(5, 0, 0) * scale(10.0f));
    Sphere s(translate(2, 0, 0), ROUGE, 0, 0);
    shifted->add_node(&s);
    Inter I = fresh_record();
    root.intersecte(Vec3(2, 0, -10), Vec3(0, 0, 1), &I, always_true);
    EXPECT_EQ(I.node, &s);
    EXPECT_EQ(I.a_min, 9.0f);
}

} // namespace
