#pragma once
// The ray tracer and the preview walk of the hierarchy, over the scene model
// (primitives, box hierarchy, Menger sponges) and the palette.

#include <vector>

#include "Solvane/matrices.h"
#include "Solvane/scene/menger.h"
#include "Solvane/scene/model.h"
#include "Solvane/scene/palette.h"

class QLabel;
class QImage;
class SimpleViewer;
class SceneIndex;

class RTracer
{
public:
    BVH* bvh = nullptr;
    SimpleViewer* sv;
    std::vector<Node*> primitives;
    int depth;
    Vec3 posLum;
    static const int nbthr = 8;

    // Acceleration index for the two traversals; null traces with the
    // hierarchy alone. Not owned.
    const SceneIndex* index = nullptr;

    explicit RTracer(SimpleViewer* s);
    ~RTracer();

    void add_cube_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);
    void add_sphere_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);
    void add_cylinder_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr);

    // The image of the viewer's current view in a new window (see
    // Solvane/image/image_computation.h, which computes it).
    QLabel* CalcImage(int depth);
    // Rows t, t + nbthr, ... of im for the viewer's current view, on the
    // calling thread, which must be the GUI thread: the image computation's
    // workers trace their rows through the computation instead.
    void calc_thr(QImage* im, int t);
    Vec3 ColorRayBVH(const Vec3& P, const Vec3& V, int rec);

    // The two queries of the shading, through the index when there is one.
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;
    // The same beside a ray of this occluder (SceneIndex::shadow).
    float shadow(const Vec3& P, const Vec3& L, int& occluder) const;
    // Through an index whose shadows all add up in [0, 1]: every
    // transparency lies in [0, 1], so each occluder adds a share of [0, 1].
    bool shadows_in_unit_range() const;
};

void draw_prim_bvh(BVH* b);
