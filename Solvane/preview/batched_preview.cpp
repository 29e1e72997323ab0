#include "Solvane/preview/batched_preview.h"

#include <GL/glew.h>

#include "Solvane/preview/bounds.h"
#include "Solvane/solvane.h"

namespace {

// The light of the ray-traced images: fixed in eye space.
const Vec3 kLightEye(300.0f, 1000.0f, 1000.0f);

// The bound by which the eye-side test picks spheres to draw as meshes is a
// little wider than the impostors' own, so that rounding can make a sphere
// drawn twice but never lost.
const float kMeshFallbackWidening = 1.001f;

template <class F>
void for_each_node(const BVH* b, F f)
{
    for (const Node* n : b->nodes)
        f(n);
    for (const BVH* child : b->children)
        for_each_node(child, f);
}

} // namespace

BatchedPreview::BatchedPreview(const BVH* root)
{
    std::vector<MeshedPrimitive> meshed;
    std::vector<const Node*> spheres;
    for_each_node(root, [&](const Node* n) {
        if (dynamic_cast<const Sphere*>(n) != nullptr)
            spheres.push_back(n);
        else if (dynamic_cast<const Cube*>(n) != nullptr)
            meshed.push_back({n, &Node::prim.getCubeIndices()});
        else if (dynamic_cast<const Cylinder*>(n) != nullptr)
            meshed.push_back({n, &Node::prim.getCylinderIndices()});
        else
            others_.push_back(n);
    });
    meshes_ = std::make_unique<MeshBatch>(meshed, Node::prim.getPoints());
    spheres_ = std::make_unique<SphereImpostors>(spheres);

    for (size_t i = 0; i < meshed.size(); ++i)
        placed_.push_back({meshed[i].node, meshes_->bounds()[i].centre, meshes_->bounds()[i].radius});
    for (size_t i = 0; i < spheres.size(); ++i)
        placed_.push_back({spheres[i], spheres_->bounds()[i].centre,
                           spheres_->bounds()[i].radius * kMeshFallbackWidening});
}

void BatchedPreview::draw(const Mat4& view, const Mat4& projection)
{
    // Also turns depth testing on, which libQGLViewer turns off after each frame.
    Node::prim.set_matrices(view, projection);
    const float near = near_distance(projection);

    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    if (lit)
        meshes_->draw_lit(view, projection, kLightEye);
    else
        meshes_->draw_flat(view, projection);
    glDisable(GL_CULL_FACE);

    spheres_->draw(view, projection, near, lit, kLightEye);

    for (const Placed& p : placed_) {
        const Vec3 centre_eye(view * Vec4(p.centre, 1.0f));
        if (reaches_near_plane(centre_eye, p.radius + 1e-4f * glm::length(centre_eye), near))
            p.node->draw_gl();
    }
    for (const Node* n : others_)
        n->draw_gl();
}
