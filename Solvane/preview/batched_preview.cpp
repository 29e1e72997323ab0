#include "Solvane/preview/batched_preview.h"

#include <GL/glew.h>

#include "Solvane/preview/view_volume.h"
#include "Solvane/scene/model.h"

namespace {

// The light of the ray-traced images: fixed in eye space.
const Vec3 kLightEye(300.0f, 1000.0f, 1000.0f);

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
}

void BatchedPreview::draw(const Mat4& view, const Mat4& projection)
{
    // Also turns depth testing on, which libQGLViewer turns off after each frame.
    Node::prim.set_matrices(view, projection);
    const ViewVolume volume(view, projection);
    as_meshes_.clear();

    // The GL culls too: the faces kept by the CPU all face it.
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    if (lit)
        meshes_->draw_lit(view, projection, kLightEye);
    else
        meshes_->draw_flat(volume, view, projection, as_meshes_);
    glDisable(GL_CULL_FACE);

    spheres_->draw(volume, view, projection, lit, kLightEye, as_meshes_);

    for (const Node* n : as_meshes_)
        n->draw_gl();
    for (const Node* n : others_)
        n->draw_gl();
}
