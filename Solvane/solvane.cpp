/*
 * Passes the tracer's closest-hit and shadow queries to the index when one is set, and to the walk
 * of the box hierarchy when it is null. Colouring a ray hands the tracer itself to the shading,
 * along with the light position. Without an index, bvh must be set before the first query, since
 * it is dereferenced unchecked.
 */
#include "Solvane/solvane.h"

#include "Solvane/index/scene_index.h"
#include "Solvane/scene/shading.h"

void draw_prim_bvh(BVH* b)
{
    // Depth first: a box's own primitives are drawn before those of its child boxes.
    for (const Node* n : b->nodes)
        n->draw_gl();
    for (BVH* child : b->children)
        draw_prim_bvh(child);
}

RTracer::RTracer(SimpleViewer* s) : sv(s), depth(0), posLum(0.0f) {}

RTracer::~RTracer() = default;

void RTracer::add_cube_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr)
{
    b->add_node(new Cube(m, color, spec, tr));
}

void RTracer::add_sphere_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr)
{
    b->add_node(new Sphere(m, color, spec, tr));
}

void RTracer::add_cylinder_bvh(BVH* b, const Mat4& m, const Vec3& color, float spec, float tr)
{
    b->add_node(new Cylinder(m, color, spec, tr));
}

void RTracer::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    if (index != nullptr)
        index->closest_hit(P, V, I);
    else
        closest_hit_in_hierarchy(*bvh, P, V, I);
}

float RTracer::shadow(const Vec3& P, const Vec3& L) const
{
    return index != nullptr ? index->shadow(P, L) : shadow_in_hierarchy(*bvh, P, L);
}

float RTracer::shadow(const Vec3& P, const Vec3& L, int& occluder) const
{
    // The hierarchy walk takes no occluder, so without an index the caller's value stays as it
    // was.
    return index != nullptr ? index->shadow(P, L, occluder) : shadow_in_hierarchy(*bvh, P, L);
}

bool RTracer::shadows_in_unit_range() const
{
    return index != nullptr && !index->shadows_use_hierarchy();
}

Vec3 RTracer::ColorRayBVH(const Vec3& P, const Vec3& V, int rec)
{
    return shade_ray(*this, posLum, P, V, rec);
}
