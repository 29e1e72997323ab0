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
#include <cstddef>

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

// Four consecutive floats from each of eight places, as four rows of lanes.
__attribute__((target("avx2"))) void rows_of(const float* const from[kShadingLanes], __m256 rows[4])
{
    __m256 t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(from[i])), _mm_loadu_ps(from[i + 4]), 1);
    const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]);
    const __m256 u1 = _mm256_unpackhi_ps(t[0], t[1]);
    const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]);
    const __m256 u3 = _mm256_unpackhi_ps(t[2], t[3]);
    rows[0] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
    rows[1] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
    rows[2] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
    rows[3] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Column c of eight 4x4 column-major matrices, transposed: rows 0..2 as lanes.
__attribute__((target("avx2"))) void load_column(const Mat4* const matrices[], int c, __m256 rows[3])
{
    const float* column_of[kShadingLanes];
    for (int i = 0; i < kShadingLanes; ++i)
        column_of[i] = &(*matrices[i])[c][0];
    __m256 all[4];
    rows_of(column_of, all);
    for (int k = 0; k < 3; ++k)
        rows[k] = all[k];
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
    __attribute__((target("avx2"))) Lanes3 load() const { return {_mm256_load_ps(c[0]), _mm256_load_ps(c[1]), _mm256_load_ps(c[2])}; }
};

// Four rows of lanes as four consecutive floats of each lane: lane i at column[i].
struct alignas(32) LaneColumns
{
    float column[kShadingLanes][4];

    // The transposition of rows_of; the four shuffles undo one another.
    __attribute__((target("avx2"))) void store(const __m256 rows[4])
    {
        const __m256 u0 = _mm256_unpacklo_ps(rows[0], rows[1]);
        const __m256 u1 = _mm256_unpackhi_ps(rows[0], rows[1]);
        const __m256 u2 = _mm256_unpacklo_ps(rows[2], rows[3]);
        const __m256 u3 = _mm256_unpackhi_ps(rows[2], rows[3]);
        const __m256 t[4] = {_mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2)),
                             _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2))};
        for (int i = 0; i < 4; ++i) {
            _mm_store_ps(column[i], _mm256_castps256_ps128(t[i]));
            _mm_store_ps(column[i + 4], _mm256_extractf128_ps(t[i], 1));
        }
    }
    // Lane i's four floats to `to`.
    __attribute__((target("avx2"))) void copy(int i, float* to) const { _mm_storeu_ps(to, _mm_load_ps(column[i])); }
};

} // namespace

__attribute__((target("avx2"))) void complete_run_surfaces_avx2(const Vec3& posLum, SurfaceHit hits[], int count,
                                                                bool found[], SurfaceGeometry geometry[])
{
    // The places rows_of and LaneColumns read and write: a point and the
    // first float of the next vector, consecutive in these structures.
    static_assert(offsetof(Inter, D) == offsetof(Inter, O) + sizeof(Vec3), "Inter's O, then D");
    static_assert(offsetof(SurfaceHit, I) == 0 && offsetof(SurfaceHit, Pl) == sizeof(Inter) &&
                      offsetof(SurfaceHit, Po) == offsetof(SurfaceHit, Pl) + sizeof(Vec3) &&
                      offsetof(SurfaceHit, Lu) == offsetof(SurfaceHit, Po) + sizeof(Vec3),
                  "SurfaceHit's I, then Pl, Po and Lu");
    static_assert(offsetof(SurfaceGeometry, diffuse) == offsetof(SurfaceGeometry, RR) + sizeof(Vec3),
                  "SurfaceGeometry's RR, then diffuse");
    // A lane without a hit computes on the identity from zeros; nothing of it is kept.
    static const Mat4 unplaced(1.0f);
    static const SurfaceHit no_hit{};
    const Mat4* placement[kShadingLanes];
    const float* origin_of[kShadingLanes];
    const float* direction_of[kShadingLanes];
    alignas(32) float reach[kShadingLanes];
    int hit_lanes = 0;
    for (int i = 0; i < kShadingLanes; ++i) {
        const bool hit = i < count && hits[i].I.node != nullptr;
        const SurfaceHit& h = hit ? hits[i] : no_hit;
        placement[i] = hit ? &h.I.node->transfo : &unplaced;
        origin_of[i] = &h.I.O.x;
        direction_of[i] = &h.I.D.x;
        reach[i] = hit ? h.I.a_min : 0.0f;
        if (i < count)
            found[i] = hit;
        hit_lanes |= int(hit) << i;
    }
    if (hit_lanes == 0)
        return;

    Placements p;
    for (int c = 0; c < 4; ++c)
        load_column(placement, c, p.m[c]);
    // (O.x, O.y, O.z, D.x) and (D.x, D.y, D.z, Pl.x) of each hit.
    __m256 from_origin[4], from_direction[4];
    rows_of(origin_of, from_origin);
    rows_of(direction_of, from_direction);
    const Lanes3 O = {from_origin[0], from_origin[1], from_origin[2]};
    const Lanes3 D = {from_direction[0], from_direction[1], from_direction[2]};
    const Lanes3 Pl = add(O, scaled(_mm256_load_ps(reach), D));
    const Lanes3 Po = to_world(p, Pl);
    const Lanes3 light = {_mm256_set1_ps(posLum.x), _mm256_set1_ps(posLum.y), _mm256_set1_ps(posLum.z)};
    const Lanes3 Lu = normalized(sub(light, Po));

    // Pl, Po and Lu of each hit: nine consecutive floats, four, four and one.
    LaneColumns first, second;
    const __m256 first_rows[4] = {Pl.x, Pl.y, Pl.z, Po.x};
    const __m256 second_rows[4] = {Po.y, Po.z, Lu.x, Lu.y};
    first.store(first_rows);
    second.store(second_rows);
    alignas(32) float last[kShadingLanes];
    _mm256_store_ps(last, Lu.z);
    LaneFloats3 normal{};
    for (int i = 0; i < count; ++i) {
        if (((hit_lanes >> i) & 1) == 0)
            continue;
        SurfaceHit& h = hits[i];
        first.copy(i, &h.Pl.x);
        second.copy(i, &h.Po.y);
        h.Lu.z = last[i];
        normal.set(i, h.I.node->normal(h.I, h.Pl));
    }
    const Lanes3 N = normal.load();
    const Lanes3 No = normalized(sub(to_world(p, add(Pl, N)), Po));
    const __m256 diffuse = positive_or_zero(dot(No, Lu));
    const Lanes3 inci = normalized(D);
    const Lanes3 R = sub(inci, scaled(_mm256_mul_ps(_mm256_set1_ps(2.0f), dot(N, inci)), N));
    const Lanes3 RR = normalized(sub(to_world(p, add(Pl, R)), Po));
    const __m256 base = positive_or_zero(dot(RR, Lu));

    // RR and diffuse of each hit: four consecutive floats.
    LaneColumns reflected;
    const __m256 reflected_rows[4] = {RR.x, RR.y, RR.z, diffuse};
    reflected.store(reflected_rows);
    alignas(32) float base_of[kShadingLanes];
    _mm256_store_ps(base_of, base);
    const int shining = _mm256_movemask_ps(_mm256_cmp_ps(base, _mm256_setzero_ps(), _CMP_GT_OQ));
    for (int i = 0; i < count; ++i) {
        if (((hit_lanes >> i) & 1) == 0)
            continue;
        SurfaceGeometry& g = geometry[i];
        reflected.copy(i, &g.RR.x);
        g.shine = ((shining >> i) & 1) != 0 ? std::pow(base_of[i], 40.0f) : 0.0f;
    }
}
