#include "Solvane/preview/batched_preview.h"

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "Solvane/image/worker_pool.h"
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

// The current draw framebuffer's viewport and sample positions.
OcclusionBuffer* begin_occlusion(OcclusionBuffer& buffer, const Mat4& view, const Mat4& projection)
{
    std::array<int, 4> viewport{};
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    std::vector<Vec2> positions;
    for (GLint s = 0; s < samples; ++s) {
        GLfloat at[2] = {0.5f, 0.5f};
        glGetMultisamplefv(GL_SAMPLE_POSITION, GLuint(s), at);
        positions.emplace_back(at[0], at[1]);
    }
    if (samples == 0)
        positions.emplace_back(0.5f, 0.5f);
    buffer.begin(view, projection, viewport, positions);
    return &buffer;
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
    // For the occlusion buffer: half the cores, at most 8 (more were no
    // faster here); none on a machine of three cores or fewer.
    const int workers = std::min(8, int(std::thread::hardware_concurrency()) / 2);
    if (workers > 1)
        pool_ = std::make_unique<WorkerPool>(workers, 0);
}

BatchedPreview::~BatchedPreview() = default;

void BatchedPreview::draw(const Mat4& view, const Mat4& projection)
{
    // Also turns depth testing on, which libQGLViewer turns off after each frame.
    Node::prim.set_matrices(view, projection);
    const ViewVolume volume(view, projection);
    as_meshes_.clear();

    // What the camera may see, and of it what nearer cubes hide, all before
    // the first draw.
    OcclusionBuffer* occlusion = !lit && occlusion_culling ? begin_occlusion(occlusion_, view, projection) : nullptr;
    if (!lit)
        meshes_->choose(volume, occlusion, as_meshes_);
    spheres_->choose(volume, occlusion, as_meshes_);
    if (occlusion != nullptr)
        occlusion->resolve(pool_.get());

    // The GL culls too: the faces kept by the CPU all face it.
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    if (lit)
        meshes_->draw_lit(view, projection, kLightEye);
    else
        meshes_->draw_flat(volume, view, projection, occlusion);
    glDisable(GL_CULL_FACE);

    spheres_->draw(view, projection, lit, kLightEye, occlusion);

    for (const Node* n : as_meshes_)
        n->draw_gl();
    for (const Node* n : others_)
        n->draw_gl();
}
