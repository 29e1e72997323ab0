// Randomised checks of the hierarchy against plain loops over all primitives.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <random>
#include <vector>

// GLEW must come before any GL header that the camera pulls in.
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

#include <QGLViewer/camera.h>

namespace {

void collect(const BVH* b, std::vector<Node*>& out)
{
    out.insert(out.end(), b->nodes.begin(), b->nodes.end());
    for (const BVH* child : b->children)
        collect(child, out);
}

// Every primitive in walk order, with no box in the way.
Inter brute_force(const std::vector<Node*>& all, const Vec3& P, const Vec3& V)
{
    Inter I;
    for (Node* n : all) {
        Vec3 O, D;
        to_local(n->inv_transfo, P, V, O, D);
        n->intersecte(O, D, &I);
    }
    return I;
}

Vec3 random_in_box(std::mt19937& rng, float half, float zlo, float zhi)
{
    std::uniform_real_distribution<float> xy(-half, half), z(zlo, zhi);
    return Vec3(xy(rng), xy(rng), z(rng));
}

Vec3 random_unit(std::mt19937& rng)
{
    std::normal_distribution<float> n(0.0f, 1.0f);
    return glm::normalize(Vec3(n(rng), n(rng), n(rng)));
}

// From outside every box, the hierarchy only culls: its closest hit is the
// one a loop over all primitives in the same order records.
TEST(CrossCheck, HierarchyEqualsBruteForceOnTheMengerScene)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    std::vector<Node*> all;
    collect(rt.bvh, all);

    std::mt19937 rng(20261220);
    int hits = 0;
    const int rays = 1000;
    for (int k = 0; k < rays; ++k) {
        const Vec3 P = Vec3(0, 0, 3) + 30.0f * random_unit(rng);
        const Vec3 target = random_in_box(rng, 9.0f, -0.5f, 8.5f);
        const float length = std::uniform_real_distribution<float>(0.5f, 40.0f)(rng);
        const Vec3 V = length * glm::normalize(target - P);

        Inter tree;
        rt.bvh->intersecte(P, V, &tree, [](Node*) { return true; });

        const Inter loop = brute_force(all, P, V);
        ASSERT_EQ(tree.node, loop.node) << "ray " << k;
        if (loop.node == nullptr)
            continue;
        ++hits;
        EXPECT_EQ(tree.a_min, loop.a_min) << "ray " << k;
        if (dynamic_cast<Sphere*>(loop.node) == nullptr) {
            EXPECT_EQ(tree.inter_dir, loop.inter_dir) << "ray " << k;
        }
    }
    EXPECT_GT(hits, rays / 3) << "the rays should mostly meet the scene";
}

// With the camera on the plane x = -y, the central pixel columns pass through
// vertical edges of the sponges' boxes; rounding must not make both faces
// that meet there reject the ray.
TEST(CrossCheck, RaysThroughBoxEdgesAreNotLost)
{
    RTracer rt(nullptr);
    build_menger_scene(rt);
    std::vector<Node*> all;
    collect(rt.bvh, all);

    qglviewer::Camera camera;
    camera.setScreenWidthAndHeight(800, 800);
    camera.setSceneRadius(10.0);
    camera.setSceneCenter(qglviewer::Vec(0, 0, 0));
    camera.setPosition(qglviewer::Vec(16.56, -16.56, 11.59));
    camera.setUpVector(qglviewer::Vec(0, 0, 1));
    camera.lookAt(qglviewer::Vec(0, 0, 0));
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);

    int lost = 0;
    for (int x = 399; x <= 401; ++x)
        for (int y = 0; y < 800; y += 2) {
            Vec3 P, V;
            snapshot.primary_ray(x, y, P, V);
            Inter tree;
            rt.bvh->intersecte(P, V, &tree, [](Node*) { return true; });
            const Inter loop = brute_force(all, P, V);
            lost += tree.node != loop.node;
        }
    EXPECT_EQ(lost, 0);
}

Mat4 random_transform(std::mt19937& rng)
{
    std::uniform_real_distribution<float> s(0.2f, 5.0f), angle(-180.0f, 180.0f), t(-10.0f, 10.0f);
    const Vec3 axis = random_unit(rng);
    return translate(t(rng), t(rng), t(rng)) * glm::rotate(Mat4(1.0f), glm::radians(angle(rng)), axis) *
           scale(s(rng), s(rng), s(rng));
}

// Secondary rays start exactly on the surface they leave.
TEST(CrossCheck, ARayLeavingASurfaceNeverHitsItAgain)
{
    std::mt19937 rng(7);
    int tried = 0;
    for (int k = 0; k < 3000; ++k) {
        const Mat4 m = random_transform(rng);
        std::unique_ptr<Node> node;
        switch (k % 3) {
        case 0: node = std::make_unique<Cube>(m, ROUGE, 0, 0); break;
        case 1: node = std::make_unique<Sphere>(m, ROUGE, 0, 0); break;
        default: node = std::make_unique<Cylinder>(m, ROUGE, 0, 0); break;
        }
        // Shoot at the shape from outside to find a surface point.
        const Vec3 centre = transform_point(m, Vec3(0));
        const Vec3 P = centre + 60.0f * random_unit(rng);
        const Vec3 V = centre + 0.5f * random_in_box(rng, 1.0f, -1.0f, 1.0f) - P;
        Inter I;
        Vec3 O, D;
        to_local(node->inv_transfo, P, V, O, D);
        node->intersecte(O, D, &I);
        if (I.node == nullptr)
            continue;
        ++tried;
        const Vec3 Pl = I.O + I.a_min * I.D;
        const Vec3 Po = transform_point(m, Pl);
        // The true surface normal: a non-uniform scale bends it.
        const glm::mat3 normal_matrix = glm::transpose(glm::inverse(glm::mat3(m)));
        const Vec3 No = glm::normalize(normal_matrix * node->normal(I, Pl));
        // Any direction into the outer half-space.
        Vec3 L = random_unit(rng);
        if (glm::dot(L, No) < 0.0f)
            L = -L;
        if (glm::dot(L, No) < 0.05f)
            continue;
        to_local(node->inv_transfo, Po, L, O, D);
        EXPECT_FALSE(node->intersecte(O, D, nullptr)) << "shape " << k % 3 << " ray " << k;
    }
    EXPECT_GT(tried, 2000);
}

} // namespace
