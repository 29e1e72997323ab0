#include "bench/embree_scene.h"

#include <limits>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/prim_bvh.h"

namespace {

void collect(const BVH* b, std::vector<Node*>& out)
{
    out.insert(out.end(), b->nodes.begin(), b->nodes.end());
    for (const BVH* child : b->children)
        collect(child, out);
}

// The records travel with the rays through the context, by the rays' ids:
// a packet's lane i carries id i, a single ray id 0.
struct QueryContext
{
    RTCIntersectContext base;
    Inter* records[EmbreeScene::kPacket];
};

// Lane i of a ray packet of n rays in the primitive's frame, as the index carries it there.
void local_ray(const Node& node, RTCRayN* rays, unsigned n, unsigned i, Vec3& O, Vec3& D)
{
    const Vec3 P(RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i));
    const Vec3 V(RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i));
    to_local(node.inv_transfo, P, V, O, D);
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
    rtcSetGeometryUserData(geometry, this);
    rtcSetGeometryBoundsFunction(geometry, &EmbreeScene::bounds, this);
    rtcSetGeometryIntersectFunction(geometry, &EmbreeScene::intersect);
    rtcSetGeometryOccludedFunction(geometry, &EmbreeScene::occluded);
    rtcCommitGeometry(geometry);
    geometry_id_ = rtcAttachGeometry(scene_, geometry);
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

// Called with single rays and, for the packets, with up to eight lanes.
void EmbreeScene::intersect(const RTCIntersectFunctionNArguments* args)
{
    const EmbreeScene* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
    Node* n = self->prims_[args->primID];
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, args->N);
    const QueryContext* context = reinterpret_cast<const QueryContext*>(args->context);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0)
            continue;
        Vec3 O, D;
        local_ray(*n, rays, args->N, i, O, D);
        Inter candidate;
        candidate.a_min = RTCRayN_tfar(rays, args->N, i);
        candidate.node = nullptr;
        n->intersecte(O, D, &candidate);
        if (candidate.node == nullptr)
            continue;
        RTCRayN_tfar(rays, args->N, i) = candidate.a_min;
        RTCHitN_geomID(hits, args->N, i) = self->geometry_id_;
        RTCHitN_primID(hits, args->N, i) = args->primID;
        RTCHitN_instID(hits, args->N, i, 0) = RTC_INVALID_GEOMETRY_ID;
        record_from(candidate, *context->records[RTCRayN_id(rays, args->N, i)]);
    }
}

void EmbreeScene::occluded(const RTCOccludedFunctionNArguments* args)
{
    const EmbreeScene* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
    Node* n = self->prims_[args->primID];
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0)
            continue;
        Vec3 O, D;
        local_ray(*n, args->ray, args->N, i, O, D);
        if (n->intersecte(O, D, nullptr))
            RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
    }
}

void EmbreeScene::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    QueryContext context;
    rtcInitIntersectContext(&context.base);
    context.records[0] = &I;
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
    return ray.tfar < 0.0f ? 1.0f : 0.0f;
}

void EmbreeScene::closest_hits(const Vec3* P, const Vec3* V, Inter* I, int count) const
{
    QueryContext context;
    rtcInitIntersectContext(&context.base);
    context.base.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    alignas(32) RTCRayHit8 rh;
    alignas(32) int valid[kPacket];
    for (int i = 0; i < kPacket; ++i) {
        const int lane = i < count ? i : 0;
        valid[i] = i < count ? -1 : 0;
        context.records[i] = &I[lane];
        rh.ray.org_x[i] = P[lane].x;
        rh.ray.org_y[i] = P[lane].y;
        rh.ray.org_z[i] = P[lane].z;
        rh.ray.dir_x[i] = V[lane].x;
        rh.ray.dir_y[i] = V[lane].y;
        rh.ray.dir_z[i] = V[lane].z;
        rh.ray.tnear[i] = 0.0f;
        rh.ray.tfar[i] = I[lane].a_min;
        rh.ray.time[i] = 0.0f;
        rh.ray.mask[i] = ~0u;
        rh.ray.id[i] = unsigned(i);
        rh.ray.flags[i] = 0;
        rh.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    }
    rtcIntersect8(valid, scene_, &context.base, &rh);
}
