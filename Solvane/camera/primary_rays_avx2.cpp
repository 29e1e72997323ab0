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

struct alignas(32) RunRays
{
    float origin[3][kPrimaryRayLanes];
    float direction[3][kPrimaryRayLanes];
};

// Four pixels from x: their near and far points, narrowed to float.
__attribute__((target("avx2"))) void four_rays(const CameraSnapshot& camera, int x, double in1, RunRays& rays,
                                               int lane)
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
    for (int c = 0; c < 3; ++c) {
        const __m256d near_point = _mm256_blendv_pd(_mm256_div_pd(near_out[c], near_out[3]), nan, near_at_infinity);
        const __m256d far_point = _mm256_blendv_pd(_mm256_div_pd(far_out[c], far_out[3]), nan, far_at_infinity);
        _mm_storeu_ps(&rays.origin[c][lane], _mm256_cvtpd_ps(near_point));
        _mm_storeu_ps(&rays.direction[c][lane], _mm256_cvtpd_ps(_mm256_sub_pd(far_point, near_point)));
    }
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
    RunRays rays;
    four_rays(camera, x0, in1, rays, 0);
    four_rays(camera, x0 + 4, in1, rays, 4);
    for (int i = 0; i < count; ++i) {
        origin[i] = Vec3(rays.origin[0][i], rays.origin[1][i], rays.origin[2][i]);
        direction[i] = Vec3(rays.direction[0][i], rays.direction[1][i], rays.direction[2][i]);
    }
}
