// The boxes of a path carried and tested in lanes (see path_crossings.h).
#include <immintrin.h>

#include <limits>

#include "Solvane/index/path_crossings.h"

namespace {

// Coordinate r of the point p in every lane's frame, in to_local's order.
__attribute__((target("avx2"))) inline __m256 carried(const PathFrames& path, int r, const Vec3& p)
{
    const __m256 xy = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(path.columns[r]), _mm256_set1_ps(p.x)),
                                    _mm256_mul_ps(_mm256_load_ps(path.columns[3 + r]), _mm256_set1_ps(p.y)));
    return _mm256_add_ps(xy, _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(path.columns[6 + r]), _mm256_set1_ps(p.z)),
                                           _mm256_load_ps(path.columns[9 + r])));
}

// The least parameter of a crossed face in every lane; `Paired`: lanes l
// and l + 4 hold the same box, tested on the -1 and the +1 faces.
template <bool Paired>
__attribute__((target("avx2"))) inline __m256 first_crossings(const __m256 o[3], const __m256 d[3], float epsilon,
                                                              float half)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 eps = _mm256_set1_ps(epsilon);
    const __m256 bound = _mm256_set1_ps(half);
    __m256 first = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    constexpr int kStep = Paired ? 2 : 1;
    for (int face = 0; face < 6; face += kStep) {
        const int c0 = face / 2, c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3;
        const __m256 side = Paired ? _mm256_setr_ps(-1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f)
                                   : _mm256_set1_ps(face % 2 == 0 ? -1.0f : 1.0f);
        const __m256 t = _mm256_div_ps(_mm256_sub_ps(side, o[c0]), d[c0]);
        const __m256 u = _mm256_and_ps(magnitude, _mm256_add_ps(o[c1], _mm256_mul_ps(t, d[c1])));
        const __m256 v = _mm256_and_ps(magnitude, _mm256_add_ps(o[c2], _mm256_mul_ps(t, d[c2])));
        const __m256 crossed = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(magnitude, d[c0]), eps, _CMP_GT_OQ),
                          _mm256_cmp_ps(t, eps, _CMP_GT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(u, bound, _CMP_LE_OQ), _mm256_cmp_ps(v, bound, _CMP_LE_OQ)));
        // min_ps(t, first) is (t < first) ? t : first.
        first = _mm256_blendv_ps(first, _mm256_min_ps(t, first), crossed);
    }
    if (Paired)
        first = _mm256_min_ps(first, _mm256_permute2f128_ps(first, first, 1));
    return first;
}

// The lanes with some face crossed, as a mask of lanes; `Paired` as above,
// each box's bit set in both of its lanes. A crossed face has a finite
// parameter: t > epsilon, and an overflowing t fails the bounds.
template <bool Paired>
__attribute__((target("avx2"))) inline int lanes_crossed(const __m256 o[3], const __m256 d[3], float epsilon,
                                                         float half)
{
    const __m256 first = first_crossings<Paired>(o, d, epsilon, half);
    return _mm256_movemask_ps(_mm256_cmp_ps(first, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ));
}

// The ray from P along V carried into every lane's frame, kept in `out` too.
__attribute__((target("avx2"), always_inline)) inline void carry_into(const PathFrames& path, const Vec3& P,
                                                                      const Vec3& V, __m256 o[3], __m256 d[3],
                                                                      PathCrossings& out)
{
    const Vec3 Q = P + V;
    for (int r = 0; r < 3; ++r) {
        o[r] = carried(path, r, P);
        d[r] = _mm256_sub_ps(carried(path, r, Q), o[r]);
        _mm256_store_ps(out.O[r], o[r]);
        _mm256_store_ps(out.D[r], d[r]);
    }
}

} // namespace

__attribute__((target("avx2"))) int path_crossings_avx2(const PathFrames& path, const Vec3& P, const Vec3& V,
                                                        float epsilon, float half, float a_hit, PathCrossings& out)
{
    __m256 o[3], d[3];
    carry_into(path, P, V, o, d, out);
    const __m256 first = path.paired ? first_crossings<true>(o, d, epsilon, half) : first_crossings<false>(o, d, epsilon, half);
    _mm256_store_ps(out.first, first);
    return _mm256_movemask_ps(_mm256_cmp_ps(_mm256_set1_ps(a_hit), first, _CMP_GT_OQ));
}

namespace {

// path_exits_certain_avx2 on the ray carried into every lane.
__attribute__((target("avx2"))) inline int exits_certain(const __m256 o[3], const __m256 d[3], float epsilon,
                                                         float half)
{
    if (!(half >= 1.0f + 0x1p-20f))
        return 0;
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256 o_max = _mm256_setzero_ps(), d_max = _mm256_setzero_ps();
    for (int r = 0; r < 3; ++r) {
        const __m256 ao = _mm256_and_ps(magnitude, o[r]), ad = _mm256_and_ps(magnitude, d[r]);
        ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_cmp_ps(ao, one, _CMP_LT_OQ), _mm256_cmp_ps(ad, largest, _CMP_LE_OQ)));
        o_max = r == 0 ? ao : _mm256_max_ps(o_max, ao);
        d_max = r == 0 ? ad : _mm256_max_ps(d_max, ad);
    }
    const __m256 delta = _mm256_sub_ps(one, o_max);
    const __m256 four_eps = _mm256_set1_ps(4.0f * epsilon);
    ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_cmp_ps(_mm256_mul_ps(delta, d_max), four_eps, _CMP_GE_OQ),
                                         _mm256_cmp_ps(delta, _mm256_mul_ps(four_eps, d_max), _CMP_GE_OQ)));
    return _mm256_movemask_ps(ok);
}

} // namespace

__attribute__((target("avx2"))) int path_entered_avx2(const PathFrames& path, const Vec3& P, const Vec3& V,
                                                      float epsilon, float half)
{
    const Vec3 Q = P + V;
    __m256 o[3], d[3];
    for (int r = 0; r < 3; ++r) {
        o[r] = carried(path, r, P);
        d[r] = _mm256_sub_ps(carried(path, r, Q), o[r]);
    }
    const int levels = (1 << path.depth) - 1;
    const int certain = exits_certain(o, d, epsilon, half) & levels;
    if (certain == levels)
        return levels;
    const int crossed = path.paired ? lanes_crossed<true>(o, d, epsilon, half) : lanes_crossed<false>(o, d, epsilon, half);
    return (certain | crossed) & levels;
}

__attribute__((target("avx2"))) int path_exits_certain_avx2(const PathFrames& path, const Vec3& P, const Vec3& V,
                                                            float epsilon, float half, PathCrossings& out)
{
    if (!(half >= 1.0f + 0x1p-20f))
        return 0;
    __m256 o[3], d[3];
    carry_into(path, P, V, o, d, out);
    return exits_certain(o, d, epsilon, half);
}
