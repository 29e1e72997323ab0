#pragma once
// The preview of a whole scene in a handful of draws: meshed primitives from
// one static buffer, spheres as impostors, both made once from the hierarchy.
// Every primitive keeps its own absolute transform and colour, so the picture
// is the one that drawing primitive by primitive gives.

#include <memory>
#include <vector>

#include "Solvane/matrices.h"
#include "Solvane/preview/mesh_batch.h"
#include "Solvane/preview/occlusion_buffer.h"
#include "Solvane/preview/sphere_impostors.h"

class BVH;
class Node;
class WorkerPool;

class BatchedPreview
{
public:
    // Needs the viewer's context current and the mesh store's GL set-up done;
    // throws ShaderError when a program cannot be made.
    explicit BatchedPreview(const BVH* root);
    ~BatchedPreview();

    // One frame under the camera's matrices: what the camera may see, and of
    // the meshes only the faces toward the eye. Primitives whose bound reaches
    // in front of the near plane (the eye inside a sphere, a cube cut by the
    // near plane) are drawn as meshes of their own instead, without culling.
    // Flat frames leave out the cubes and spheres that nearer cubes hide at
    // every sample of the framebuffer, which changes no pixel.
    void draw(const Mat4& view, const Mat4& projection);

    // Flat colours (the default) or the tracer's light without shadows.
    bool lit = false;
    // Off draws everything the camera may see (to compare with).
    bool occlusion_culling = true;

private:
    std::vector<const Node*> others_;     // kinds without a batch, drawn as today
    std::vector<const Node*> as_meshes_;  // of this frame, near the eye
    std::unique_ptr<MeshBatch> meshes_;
    std::unique_ptr<SphereImpostors> spheres_;
    OcclusionBuffer occlusion_;
    std::unique_ptr<WorkerPool> pool_;  // draws the buffer's rows; none on few cores
};
