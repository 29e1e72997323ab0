// The primary rays of up to eight pixels of a row, four doubles per
// register, two registers per run: CameraSnapshot::primary_ray_through for
// each pixel as one lane.
//
// Exact: every lane does the scalar code's double operations in its order --
// the window coordinate's subtraction, division, doubling and offset, the
// sums with the inverse's columns grouped as there, the division by w with
// NaN where w is 0 -- and rounds to float with the same conversion
// (round to nearest, as cvtsd2ss does). IEEE add, mul and div are exact per
// lane; no FMA, the build keeps -ffp-contract=off. Only the row's coordinate
// is shared by the lanes, and it is computed once as the scalar code does.
// A camera without inverse takes the scalar path.

#include "Solvane/camera/primary_rays.h"

#include <immintrin.h>

#include <limits>

namespace {

// Four pixels' near points and the directions to their far points, coordinate by coordinate.
struct FourRays
{
    __m128 origin[3];
    __m128 direction[3];
};

// Four pixels from x: their near and far points, narrowed to float.
__attribute__((target("avx2"))) FourRays four_rays(const CameraSnapshot& camera, int x, double in1)
{
    const double* inverse = camera.inverse;
    const __m256d xs = _mm256_add_pd(_mm256_set1_pd(double(x)), _mm256_set_pd(3.0, 2.0, 1.0, 0.0));
    const __m256d in0 = _mm256_sub_pd(
        _mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(xs, _mm256_set1_pd(double(camera.viewport[0]))),
                                    _mm256_set1_pd(double(camera.viewport[2]))),
                      _mm256_set1_pd(2.0)),
        _mm256_set1_pd(1.0));
    __m256d near_out[4], far_out[4];
    for (int i = 0; i < 4; ++i) {
        const __m256d xy = _mm256_add_pd(_mm256_mul_pd(in0, _mm256_set1_pd(inverse[0 * 4 + i])),
                                         _mm256_set1_pd(in1 * inverse[1 * 4 + i]));
        const __m256d offset = _mm256_set1_pd(inverse[3 * 4 + i]);
        near_out[i] = _mm256_add_pd(_mm256_add_pd(xy, _mm256_set1_pd(-inverse[2 * 4 + i])), offset);
        far_out[i] = _mm256_add_pd(_mm256_add_pd(xy, _mm256_set1_pd(inverse[2 * 4 + i])), offset);
    }
    const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
    const __m256d near_at_infinity = _mm256_cmp_pd(near_out[3], _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m256d far_at_infinity = _mm256_cmp_pd(far_out[3], _mm256_setzero_pd(), _CMP_EQ_OQ);
    FourRays rays;
    for (int c = 0; c < 3; ++c) {
        const __m256d near_point = _mm256_blendv_pd(_mm256_div_pd(near_out[c], near_out[3]), nan, near_at_infinity);
        const __m256d far_point = _mm256_blendv_pd(_mm256_div_pd(far_out[c], far_out[3]), nan, far_at_infinity);
        rays.origin[c] = _mm256_cvtpd_ps(near_point);
        rays.direction[c] = _mm256_cvtpd_ps(_mm256_sub_pd(far_point, near_point));
    }
    return rays;
}

// The four vectors whose coordinates the lanes of c hold, to v[0..3]: twelve
// consecutive floats, x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
__attribute__((target("avx2"))) void store_four(const __m128 (&c)[3], Vec3 v[])
{
    static_assert(sizeof(Vec3) == 3 * sizeof(float), "vectors of three packed floats");
    const __m128 xy_low = _mm_unpacklo_ps(c[0], c[1]);  // x0 y0 x1 y1
    const __m128 xy_high = _mm_unpackhi_ps(c[0], c[1]); // x2 y2 x3 y3
    const __m128 yz_low = _mm_unpacklo_ps(c[1], c[2]);  // y0 z0 y1 z1
    const __m128 yz_high = _mm_unpackhi_ps(c[1], c[2]); // y2 z2 y3 z3
    const __m128 zx_low = _mm_shuffle_ps(c[2], c[0], _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    const __m128 zx_high = _mm_shuffle_ps(c[2], c[0], _MM_SHUFFLE(3, 3, 2, 2)); // z2 z2 x3 x3
    float* f = &v[0].x;
    _mm_storeu_ps(f, _mm_shuffle_ps(xy_low, zx_low, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(f + 4, _mm_shuffle_ps(yz_low, xy_high, _MM_SHUFFLE(1, 0, 3, 2)));
    _mm_storeu_ps(f + 8, _mm_shuffle_ps(zx_high, yz_high, _MM_SHUFFLE(3, 2, 2, 0)));
}

// The first `count` of the four, lane by lane.
__attribute__((target("avx2"))) void store_some(const __m128 (&c)[3], int count, Vec3 v[])
{
    alignas(16) float lanes[3][4];
    for (int k = 0; k < 3; ++k)
        _mm_store_ps(lanes[k], c[k]);
    for (int i = 0; i < count; ++i)
        v[i] = Vec3(lanes[0][i], lanes[1][i], lanes[2][i]);
}

} // namespace

__attribute__((target("avx2"))) void primary_rays_avx2(const CameraSnapshot& camera, int x0, int y, int count,
                                                       Vec3 origin[], Vec3 direction[])
{
    if (!camera.invertible) {
        for (int i = 0; i < count; ++i)
            camera.primary_ray(x0 + i, y, origin[i], direction[i]);
        return;
    }
    const double in1 = (double(y) - camera.viewport[1]) / camera.viewport[3] * 2 - 1;
    for (int first = 0; first < count; first += 4) {
        const FourRays rays = four_rays(camera, x0 + first, in1);
        if (count - first >= 4) {
            store_four(rays.origin, origin + first);
            store_four(rays.direction, direction + first);
        } else {
            store_some(rays.origin, count - first, origin + first);
            store_some(rays.direction, count - first, direction + first);
        }
    }
}
