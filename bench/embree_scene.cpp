/*
 * Answers closest-hit and shadow queries through Embree, with the scene's nodes as the primitives
 * of one user geometry. The constructor flattens the BVH into prims_ and commits the Embree scene;
 * from then on a primID is an index into prims_. A query fills in one ray and hands it to Embree,
 * which calls back intersect or occluded; these carry the ray into the node's frame and let the
 * node decide. The closest hit reaches the caller's record through a context wrapped around
 * Embree's own, while a shadow answer comes back in the ray's tfar.
 */
#include "bench/embree_scene.h"

#include <limits>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/prim_bvh.h"

namespace {

// Appends the tree's nodes depth first, a box's own before its children's. The pointers are
// borrowed, so the nodes must outlive the EmbreeScene.
void collect(const BVH* b, std::vector<Node*>& out)
{
    out.insert(out.end(), b->nodes.begin(), b->nodes.end());
    for (const BVH* child : b->children)
        collect(child, out);
}

// The record travels with the ray through the context.
struct QueryContext
{
    // Must stay the first member: intersect casts Embree's pointer to this base back to
    // QueryContext.
    RTCIntersectContext base;
    Inter* record;
};

// The ray in the primitive's frame, as the index carries it there.
void local_ray(const Node& n, const RTCRay& ray, Vec3& O, Vec3& D)
{
    const Vec3 P(ray.org_x, ray.org_y, ray.org_z);
    const Vec3 V(ray.dir_x, ray.dir_y, ray.dir_z);
    to_local(n.inv_transfo, P, V, O, D);
}

} // namespace

EmbreeScene::EmbreeScene(BVH* root)
{
    collect(root, prims_);
    device_ = rtcNewDevice(nullptr);
    scene_ = rtcNewScene(device_);
    rtcSetSceneBuildQuality(scene_, RTC_BUILD_QUALITY_HIGH);
    RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(geometry, unsigned(prims_.size()));
    // Embree keeps this pointer and hands it to the callbacks, so the object must stay at its
    // address.
    rtcSetGeometryUserData(geometry, this);
    rtcSetGeometryBoundsFunction(geometry, &EmbreeScene::bounds, this);
    rtcSetGeometryIntersectFunction(geometry, &EmbreeScene::intersect);
    rtcSetGeometryOccludedFunction(geometry, &EmbreeScene::occluded);
    // The geometry is committed before the scene, whose commit calls bounds; prims_ must be
    // complete by then.
    rtcCommitGeometry(geometry);
    geometry_id_ = rtcAttachGeometry(scene_, geometry);
    // The scene holds its own reference after the attach, so this drops just the constructor's.
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene_);
}

EmbreeScene::~EmbreeScene()
{
    rtcReleaseScene(scene_);
    rtcReleaseDevice(device_);
}

void EmbreeScene::bounds(const RTCBoundsFunctionArguments* args)
{
    const EmbreeScene* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
    const WorldBounds b = bounds_of(self->prims_[args->primID]->transfo, 1.0f);
    RTCBounds* out = args->bounds_o;
    out->lower_x = b.lo.x;
    out->lower_y = b.lo.y;
    out->lower_z = b.lo.z;
    out->upper_x = b.hi.x;
    out->upper_y = b.hi.y;
    out->upper_z = b.hi.z;
}

void EmbreeScene::intersect(const RTCIntersectFunctionNArguments* args)
{
    // With N equal to 1 the ray data has the layout of a plain RTCRayHit, which the cast below
    // relies on.
    if (args->N != 1 || !args->valid[0])
        return;
    const EmbreeScene* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
    RTCRayHit* rh = reinterpret_cast<RTCRayHit*>(args->rayhit);
    Node* n = self->prims_[args->primID];
    Vec3 O, D;
    local_ray(*n, rh->ray, O, D);
    Inter candidate;
    // Starts from the ray's current far limit, already shortened by hits accepted earlier; a node
    // still null after the test means no hit here.
    candidate.a_min = rh->ray.tfar;
    candidate.node = nullptr;
    n->intersecte(O, D, &candidate);
    if (candidate.node == nullptr)
        return;
    // The local distance goes back unscaled, so to_local must keep the ray parameter the same in
    // both frames.
    rh->ray.tfar = candidate.a_min;
    rh->hit.geomID = self->geometry_id_;
    rh->hit.primID = args->primID;
    rh->hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    record_from(candidate, *reinterpret_cast<QueryContext*>(args->context)->record);
}

void EmbreeScene::occluded(const RTCOccludedFunctionNArguments* args)
{
    if (args->N != 1 || !args->valid[0])
        return;
    const EmbreeScene* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
    RTCRay* ray = reinterpret_cast<RTCRay*>(args->ray);
    Node* n = self->prims_[args->primID];
    Vec3 O, D;
    local_ray(*n, *ray, O, D);
    // A null record asks for a yes or no alone; a tfar of minus infinity is Embree's mark for an
    // occluded ray.
    if (n->intersecte(O, D, nullptr))
        ray->tfar = -std::numeric_limits<float>::infinity();
}

void EmbreeScene::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    QueryContext context;
    rtcInitIntersectContext(&context.base);
    context.record = &I;
    RTCRayHit rh;
    rh.ray.org_x = P.x;
    rh.ray.org_y = P.y;
    rh.ray.org_z = P.z;
    rh.ray.dir_x = V.x;
    rh.ray.dir_y = V.y;
    rh.ray.dir_z = V.z;
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = I.a_min;
    rh.ray.time = 0.0f;
    rh.ray.mask = ~0u;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene_, &context.base, &rh);
}

float EmbreeScene::shadow(const Vec3& P, const Vec3& L) const
{
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRay ray;
    ray.org_x = P.x;
    ray.org_y = P.y;
    ray.org_z = P.z;
    ray.dir_x = L.x;
    ray.dir_y = L.y;
    ray.dir_z = L.z;
    ray.tnear = 0.0f;
    ray.tfar = std::numeric_limits<float>::infinity();
    ray.time = 0.0f;
    ray.mask = ~0u;
    ray.id = 0;
    ray.flags = 0;
    rtcOccluded1(scene_, &context, &ray);
    // tfar starts at plus infinity and gives 0 if it stays so; occluded makes it minus infinity,
    // which gives 1.
    return ray.tfar < 0.0f ? 1.0f : 0.0f;
}
