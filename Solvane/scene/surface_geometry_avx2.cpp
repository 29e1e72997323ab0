// complete_surface and geometry_of for the eight hits of a run, one hit per
// lane: the hit point in both frames, the light vector, the normal and the
// reflected ray in the world, the diffuse and highlight factors. The
// normalisations wait on a square root and a division each; eight of them
// take the time of one.
//
// Exact: each lane does the scalar code's float operations in glm's order --
// a dot product is (x*x' + y*y') + z*z', normalize is v * (1 / sqrt(dot(v,
// v))), a point through a placement is (m0*x + m1*y) + (m2*z + m3*1), a
// scalar times a vector multiplies each component -- with IEEE-exact
// per-lane add, mul, div and sqrt (no FMA: the target does not ask for it
// and the build keeps -ffp-contract=off). max(0, x) with NaN to +0 is the
// comparison's mask, not a max instruction. The normal in the primitive's
// frame comes from the primitive itself, and the highlight's powf is the
// scalar libm call, made only for lanes whose base is above +0: pow(+0, 40)
// is +0 exactly.

#include "Solvane/scene/run_shading.h"

#include <immintrin.h>

#include <cmath>

namespace {

struct Lanes3
{
    __m256 x, y, z;
};


__attribute__((target("avx2"))) Lanes3 add(const Lanes3& a, const Lanes3& b)
{
    return {_mm256_add_ps(a.x, b.x), _mm256_add_ps(a.y, b.y), _mm256_add_ps(a.z, b.z)};
}

__attribute__((target("avx2"))) Lanes3 sub(const Lanes3& a, const Lanes3& b)
{
    return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)};
}

// s * v, component by component.
__attribute__((target("avx2"))) Lanes3 scaled(__m256 s, const Lanes3& v)
{
    return {_mm256_mul_ps(s, v.x), _mm256_mul_ps(s, v.y), _mm256_mul_ps(s, v.z)};
}

__attribute__((target("avx2"))) __m256 dot(const Lanes3& a, const Lanes3& b)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.x, b.x), _mm256_mul_ps(a.y, b.y)), _mm256_mul_ps(a.z, b.z));
}

__attribute__((target("avx2"))) Lanes3 normalized(const Lanes3& v)
{
    const __m256 inverse_length = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(dot(v, v)));
    return {_mm256_mul_ps(v.x, inverse_length), _mm256_mul_ps(v.y, inverse_length),
            _mm256_mul_ps(v.z, inverse_length)};
}

// x where x > 0, +0 elsewhere (NaN included).
__attribute__((target("avx2"))) __m256 positive_or_zero(__m256 x)
{
    return _mm256_and_ps(x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
}

// Rows 0..2 of each column of the lanes' placements.
struct Placements
{
    __m256 m[4][3];
};

// Column c of eight 4x4 column-major matrices, transposed: rows 0..2 as lanes.
__attribute__((target("avx2"))) void load_column(const Mat4* const matrices[], int c, __m256 rows[3])
{
    __m256 t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&(*matrices[i])[c][0])),
                                    _mm_loadu_ps(&(*matrices[i + 4])[c][0]), 1);
    const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]);
    const __m256 u1 = _mm256_unpackhi_ps(t[0], t[1]);
    const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]);
    const __m256 u3 = _mm256_unpackhi_ps(t[2], t[3]);
    rows[0] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
    rows[1] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
    rows[2] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
}

// Vec3(m * Vec4(p, 1)) as glm computes it.
__attribute__((target("avx2"))) Lanes3 to_world(const Placements& p, const Lanes3& v)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 r[3];
    for (int k = 0; k < 3; ++k)
        r[k] = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p.m[0][k], v.x), _mm256_mul_ps(p.m[1][k], v.y)),
                             _mm256_add_ps(_mm256_mul_ps(p.m[2][k], v.z), _mm256_mul_ps(p.m[3][k], one)));
    return {r[0], r[1], r[2]};
}

struct alignas(32) LaneFloats3
{
    float c[3][kShadingLanes];

    void set(int i, const Vec3& v)
    {
        c[0][i] = v.x;
        c[1][i] = v.y;
        c[2][i] = v.z;
    }
    Vec3 at(int i) const { return Vec3(c[0][i], c[1][i], c[2][i]); }
    __attribute__((target("avx2"))) Lanes3 load() const { return {_mm256_load_ps(c[0]), _mm256_load_ps(c[1]), _mm256_load_ps(c[2])}; }
    __attribute__((target("avx2"))) void store(const Lanes3& v)
    {
        _mm256_store_ps(c[0], v.x);
        _mm256_store_ps(c[1], v.y);
        _mm256_store_ps(c[2], v.z);
    }
};

} // namespace

__attribute__((target("avx2"))) void complete_run_surfaces_avx2(const Vec3& posLum, SurfaceHit hits[], int count,
                                                                bool found[], SurfaceGeometry geometry[])
{
    // A lane without a hit computes on the identity from zeros; nothing of it is kept.
    static const Mat4 unplaced(1.0f);
    const Mat4* placement[kShadingLanes];
    LaneFloats3 origin{}, direction{};
    alignas(32) float reach[kShadingLanes] = {};
    int hit_lanes = 0;
    for (int i = 0; i < kShadingLanes; ++i) {
        const bool hit = i < count && hits[i].I.node != nullptr;
        placement[i] = hit ? &hits[i].I.node->transfo : &unplaced;
        if (i < count)
            found[i] = hit;
        if (!hit)
            continue;
        hit_lanes |= 1 << i;
        origin.set(i, hits[i].I.O);
        direction.set(i, hits[i].I.D);
        reach[i] = hits[i].I.a_min;
    }
    if (hit_lanes == 0)
        return;

    Placements p;
    for (int c = 0; c < 4; ++c)
        load_column(placement, c, p.m[c]);
    const Lanes3 O = origin.load();
    const Lanes3 D = direction.load();
    const Lanes3 Pl = add(O, scaled(_mm256_load_ps(reach), D));
    const Lanes3 Po = to_world(p, Pl);
    const Lanes3 light = {_mm256_set1_ps(posLum.x), _mm256_set1_ps(posLum.y), _mm256_set1_ps(posLum.z)};
    const Lanes3 Lu = normalized(sub(light, Po));

    LaneFloats3 local_point, normal{};
    local_point.store(Pl);
    for (int i = 0; i < count; ++i) {
        if (((hit_lanes >> i) & 1) == 0)
            continue;
        hits[i].Pl = local_point.at(i);
        normal.set(i, hits[i].I.node->normal(hits[i].I, hits[i].Pl));
    }
    const Lanes3 N = normal.load();
    const Lanes3 No = normalized(sub(to_world(p, add(Pl, N)), Po));
    const __m256 diffuse = positive_or_zero(dot(No, Lu));
    const Lanes3 inci = normalized(D);
    const Lanes3 R = sub(inci, scaled(_mm256_mul_ps(_mm256_set1_ps(2.0f), dot(N, inci)), N));
    const Lanes3 RR = normalized(sub(to_world(p, add(Pl, R)), Po));
    const __m256 base = positive_or_zero(dot(RR, Lu));

    LaneFloats3 world_point, toward_light, reflected;
    world_point.store(Po);
    toward_light.store(Lu);
    reflected.store(RR);
    alignas(32) float diffuse_of[kShadingLanes], base_of[kShadingLanes];
    _mm256_store_ps(diffuse_of, diffuse);
    _mm256_store_ps(base_of, base);
    const int shining = _mm256_movemask_ps(_mm256_cmp_ps(base, _mm256_setzero_ps(), _CMP_GT_OQ));
    for (int i = 0; i < count; ++i) {
        if (((hit_lanes >> i) & 1) == 0)
            continue;
        hits[i].Po = world_point.at(i);
        hits[i].Lu = toward_light.at(i);
        SurfaceGeometry& g = geometry[i];
        g.RR = reflected.at(i);
        g.diffuse = diffuse_of[i];
        g.shine = ((shining >> i) & 1) != 0 ? std::pow(base_of[i], 40.0f) : 0.0f;
    }
}
