// A pencil's survey four primitives at a time: each primitive is a lane of
// doubles that does the scalar survey's operations in their order.
//
// Exact: every sum, product, quotient and square root is the scalar one's,
// with its operands grouped as the scalar code and glm group them (dot
// products as (x x' + y y') + z z', sums from 0.0 on; no FMA: the target
// does not ask for it and the build keeps -ffp-contract=off); std::max(a, b)
// and std::min(a, b) are _mm256_max_pd(b, a) and _mm256_min_pd(b, a), which
// pick the same operand in every case, NaN and signed zeros included; the
// conversions to float round to nearest as float(v) does, and round_down /
// round_up step to the neighbouring float through the bits as next_float
// does. The least distance is taken lane by lane and then across the lanes:
// the distances are never -0, and min drops a NaN in either form, so the
// order does not change it. The grid grows footprint by footprint in the
// primitives' order, as in the scalar survey. The last primitives of a
// range that do not fill four lanes go through the scalar survey.

#include <immintrin.h>

#include <cstdint>

#include "Solvane/index/pencil_survey.h"
#include "Solvane/index/pencil_survey_rules.h"

namespace {

static_assert(sizeof(PrimBvhItem) == 8 * sizeof(float), "a primitive's bounds and weights fill eight floats");
static_assert(sizeof(PencilListing) == 8 * sizeof(float), "a listing's bounds, distance and number fill eight words");

constexpr int kLanes = 4;

// std::max(a, b) and std::min(a, b), lane by lane.
__attribute__((target("avx2"))) __m256d max_of(__m256d a, __m256d b)
{
    return _mm256_max_pd(b, a);
}

__attribute__((target("avx2"))) __m256d min_of(__m256d a, __m256d b)
{
    return _mm256_min_pd(b, a);
}

__attribute__((target("avx2"))) __m256d fabs_of(__m256d x)
{
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
}

// glm::abs: x >= 0 ? x : -x.
__attribute__((target("avx2"))) __m256d glm_abs_of(__m256d x)
{
    const __m256d negated = _mm256_xor_pd(_mm256_set1_pd(-0.0), x);
    return _mm256_blendv_pd(negated, x, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GE_OQ));
}

// (a0 b0 + a1 b1) + a2 b2.
__attribute__((target("avx2"))) __m256d dot_of(const __m256d (&a)[3], const __m256d (&b)[3])
{
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a[0], b[0]), _mm256_mul_pd(a[1], b[1])),
                         _mm256_mul_pd(a[2], b[2]));
}

// ((0 + a0 a0) + a1 a1) + a2 a2, as a sum that starts from 0.0.
__attribute__((target("avx2"))) __m256d sum_of_squares(const __m256d (&a)[3])
{
    __m256d sum = _mm256_setzero_pd();
    for (int c = 0; c < 3; ++c)
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[c], a[c]));
    return sum;
}

// Four lanes of 64-bit masks as four of 32 bits.
__attribute__((target("avx2"))) __m128i narrowed(__m256d mask)
{
    const __m256i picked =
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    return _mm256_castsi256_si128(picked);
}

// next_float(f, upward) in the lanes of `step`, f elsewhere.
__attribute__((target("avx2"))) __m128 stepped(__m128 f, __m128i step, bool upward)
{
    const __m128i bits = _mm_castps_si128(f);
    const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(f, _mm_setzero_ps()));
    // Away from zero: up from a positive float, down from a negative one.
    const __m128i away = upward ? positive : _mm_xor_si128(positive, _mm_set1_epi32(-1));
    const __m128i moved = _mm_add_epi32(bits, _mm_blendv_epi8(_mm_set1_epi32(-1), _mm_set1_epi32(1), away));
    const __m128 tiniest = _mm_set1_ps(upward ? 0x1p-149f : -0x1p-149f);
    const __m128 next = _mm_blendv_ps(_mm_castsi128_ps(moved), tiniest, _mm_cmpeq_ps(f, _mm_setzero_ps()));
    return _mm_blendv_ps(f, next, _mm_castsi128_ps(step));
}

// round_down(v) and round_up(v), lane by lane.
__attribute__((target("avx2"))) __m128 rounded_down(__m256d v)
{
    const __m128 f = _mm256_cvtpd_ps(v);
    return stepped(f, narrowed(_mm256_cmp_pd(_mm256_cvtps_pd(f), v, _CMP_GT_OQ)), false);
}

__attribute__((target("avx2"))) __m128 rounded_up(__m256d v)
{
    const __m128 f = _mm256_cvtpd_ps(v);
    return stepped(f, narrowed(_mm256_cmp_pd(_mm256_cvtps_pd(f), v, _CMP_LT_OQ)), true);
}

// Rows of eight floats, one a lane, as eight columns of four lanes: column
// k in the low half of col[k % 4] for k < 4, in the high half for k >= 4;
// and back, the same shuffles undoing each other.
__attribute__((target("avx2"))) void transposed(const __m256 (&row)[kLanes], __m256 (&col)[kLanes])
{
    const __m256 t0 = _mm256_unpacklo_ps(row[0], row[1]), t1 = _mm256_unpackhi_ps(row[0], row[1]);
    const __m256 t2 = _mm256_unpacklo_ps(row[2], row[3]), t3 = _mm256_unpackhi_ps(row[2], row[3]);
    col[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    col[1] = _mm256_shuffle_ps(t0, t2, 0xee);
    col[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    col[3] = _mm256_shuffle_ps(t1, t3, 0xee);
}

__attribute__((target("avx2"))) __m256d low_lanes(__m256 col)
{
    return _mm256_cvtps_pd(_mm256_castps256_ps128(col));
}

__attribute__((target("avx2"))) __m256d high_lanes(__m256 col)
{
    return _mm256_cvtps_pd(_mm256_extractf128_ps(col, 1));
}

// The frame's values in every lane.
struct Broadcast
{
    __m256d apex[3], u[3], v[3], w[3], abs_u[3], abs_v[3], abs_w[3];
    __m256d origins_lo[3], origins_hi[3];
    __m256d frame_margin, quadric_margin;
};

__attribute__((target("avx2"))) void broadcast(const PencilSurveyFrame& frame, Broadcast& b)
{
    const glm::dvec3 abs_u = glm::abs(frame.u), abs_v = glm::abs(frame.v), abs_w = glm::abs(frame.w);
    for (int c = 0; c < 3; ++c) {
        b.apex[c] = _mm256_set1_pd(frame.apex[c]);
        b.u[c] = _mm256_set1_pd(frame.u[c]);
        b.v[c] = _mm256_set1_pd(frame.v[c]);
        b.w[c] = _mm256_set1_pd(frame.w[c]);
        b.abs_u[c] = _mm256_set1_pd(abs_u[c]);
        b.abs_v[c] = _mm256_set1_pd(abs_v[c]);
        b.abs_w[c] = _mm256_set1_pd(abs_w[c]);
        b.origins_lo[c] = _mm256_set1_pd(double(frame.origins.lo[c]));
        b.origins_hi[c] = _mm256_set1_pd(double(frame.origins.hi[c]));
    }
    b.frame_margin = _mm256_set1_pd(double(frame.frame_margin));
    b.quadric_margin = _mm256_set1_pd(double(frame.quadric_margin));
}

// image_interval: the low and high ends of the interval of (cu +- ru) / w
// over w from near_w to far_w.
__attribute__((target("avx2"))) void image_interval(__m256d cu, __m256d ru, __m256d near_w, __m256d far_w,
                                                    __m256d& lo, __m256d& hi)
{
    const __m256d low = _mm256_sub_pd(cu, ru), high = _mm256_add_pd(cu, ru);
    lo = min_of(_mm256_div_pd(low, near_w), _mm256_div_pd(low, far_w));
    hi = max_of(_mm256_div_pd(high, near_w), _mm256_div_pd(high, far_w));
}

// What four lanes found besides what they write.
struct Lanes
{
    __m256d distance;
    int off_cone;   // inward: the apex sees the lane's box too far off the axis
    int behind;     // outward
    int everywhere; // outward, not behind
    __m256d x0, x1, y0, y1;
};

// Primitives i to i + 3: their listings (but the cells), distances, margins,
// seen and footprints written, the rest into `lanes`.
__attribute__((target("avx2"))) void survey_lanes(const Broadcast& f, bool outward, const PrimBvhItem* items,
                                                  std::size_t i, const PencilSurveyOutput& out, Lanes& lanes)
{
    __m256 row[kLanes], col[kLanes];
    for (int l = 0; l < kLanes; ++l)
        row[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(&items[i + std::size_t(l)]));
    transposed(row, col);
    // Columns: lo x, y, z, hi x, y, z, the frame weight and the quadric weight.
    const __m256d b_lo[3] = {low_lanes(col[0]), low_lanes(col[1]), low_lanes(col[2])};
    const __m256d b_hi[3] = {low_lanes(col[3]), high_lanes(col[0]), high_lanes(col[1])};
    const __m256d frame_weight = high_lanes(col[2]), quadric_weight = high_lanes(col[3]);

    __m256d reach[3];
    for (int c = 0; c < 3; ++c)
        reach[c] = max_of(fabs_of(_mm256_sub_pd(b_hi[c], f.origins_lo[c])),
                          fabs_of(_mm256_sub_pd(f.origins_hi[c], b_lo[c])));
    const __m256d dist2 = sum_of_squares(reach);
    const __m256d margin = _mm256_mul_pd(
        _mm256_set1_pd(2.0), _mm256_add_pd(_mm256_mul_pd(f.frame_margin, frame_weight),
                                           _mm256_mul_pd(_mm256_mul_pd(f.quadric_margin, quadric_weight), dist2)));
    _mm256_storeu_pd(&out.margins[i], margin);

    __m128 inflated_lo[3], inflated_hi[3];
    __m256d lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        inflated_lo[c] = rounded_down(_mm256_sub_pd(b_lo[c], margin));
        inflated_hi[c] = rounded_up(_mm256_add_pd(b_hi[c], margin));
        lo[c] = _mm256_cvtps_pd(inflated_lo[c]);
        hi[c] = _mm256_cvtps_pd(inflated_hi[c]);
    }

    __m256d outside[3];
    for (int c = 0; c < 3; ++c) {
        const __m256d below = _mm256_sub_pd(lo[c], f.apex[c]);
        const __m256d above = _mm256_sub_pd(f.apex[c], hi[c]);
        outside[c] = max_of(_mm256_setzero_pd(), max_of(below, above));
    }
    lanes.distance = _mm256_sqrt_pd(sum_of_squares(outside));
    const __m128 distance = rounded_down(lanes.distance);
    _mm_storeu_ps(&out.distances[i], distance);

    // Back into rows: the listings' bounds, distance and number.
    const __m128i prims = _mm_add_epi32(_mm_set1_epi32(int(i)), _mm_setr_epi32(0, 1, 2, 3));
    const __m256 listing_col[kLanes] = {
        _mm256_set_m128(inflated_hi[1], inflated_lo[0]), _mm256_set_m128(inflated_hi[2], inflated_lo[1]),
        _mm256_set_m128(distance, inflated_lo[2]), _mm256_set_m128(_mm_castsi128_ps(prims), inflated_hi[0])};
    __m256 listing_row[kLanes];
    transposed(listing_col, listing_row);
    for (int l = 0; l < kLanes; ++l)
        _mm256_storeu_ps(out.listings[i + std::size_t(l)].lo, listing_row[l]);

    __m256d centre[3], half[3], far_corner[3];
    for (int c = 0; c < 3; ++c) {
        centre[c] = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(lo[c], hi[c])), f.apex[c]);
        half[c] = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_sub_pd(hi[c], lo[c]));
        far_corner[c] = max_of(glm_abs_of(_mm256_sub_pd(lo[c], f.apex[c])), glm_abs_of(_mm256_sub_pd(hi[c], f.apex[c])));
    }
    const __m256d cw = dot_of(centre, f.w), rw = dot_of(half, f.abs_w);
    const __m256d near_w = _mm256_sub_pd(cw, rw), far_w = _mm256_add_pd(cw, rw);
    const __m256d farthest = _mm256_sqrt_pd(dot_of(far_corner, far_corner));

    lanes.off_cone = lanes.behind = lanes.everywhere = 0;
    if (outward) {
        lanes.behind = _mm256_movemask_pd(_mm256_cmp_pd(far_w, _mm256_setzero_pd(), _CMP_NGT_UQ));
        const __m256d least = _mm256_mul_pd(_mm256_set1_pd(kMinOutwardAxisCosine), farthest);
        lanes.everywhere = _mm256_movemask_pd(_mm256_cmp_pd(near_w, least, _CMP_NGT_UQ)) & ~lanes.behind;
    } else {
        const __m256d least = _mm256_mul_pd(_mm256_set1_pd(kMinAxisCosine), farthest);
        lanes.off_cone = _mm256_movemask_pd(_mm256_cmp_pd(near_w, least, _CMP_NGT_UQ));
    }
    for (int l = 0; l < kLanes; ++l)
        out.seen[i + std::size_t(l)] = (lanes.behind >> l) & 1       ? PencilSeen::behind
                                       : (lanes.everywhere >> l) & 1 ? PencilSeen::everywhere
                                                                     : PencilSeen::within;

    image_interval(dot_of(centre, f.u), dot_of(half, f.abs_u), near_w, far_w, lanes.x0, lanes.x1);
    image_interval(dot_of(centre, f.v), dot_of(half, f.abs_v), near_w, far_w, lanes.y0, lanes.y1);
    // Rows of four: x0, x1, y0, y1 of each lane.
    const __m256d t0 = _mm256_unpacklo_pd(lanes.x0, lanes.x1), t1 = _mm256_unpackhi_pd(lanes.x0, lanes.x1);
    const __m256d t2 = _mm256_unpacklo_pd(lanes.y0, lanes.y1), t3 = _mm256_unpackhi_pd(lanes.y0, lanes.y1);
    const __m256d footprint[kLanes] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                       _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
    for (int l = 0; l < kLanes; ++l)
        if (!((lanes.behind | lanes.everywhere) >> l & 1))
            _mm256_storeu_pd(&out.footprints[i + std::size_t(l)].x0, footprint[l]);
}

} // namespace

__attribute__((target("avx2"))) bool survey_pencil_primitives_avx2(const PencilSurveyFrame& frame,
                                                                   const std::vector<PrimBvhItem>& items,
                                                                   std::size_t begin, std::size_t end,
                                                                   const PencilSurveyOutput& out, double& nearest,
                                                                   PencilGridRect& grid,
                                                                   const std::atomic<bool>* abandon)
{
    Broadcast f;
    broadcast(frame, f);
    __m256d least = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    std::size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
        if ((i - begin) % kSurveyBetweenLooks == 0 && abandon != nullptr && abandon->load(std::memory_order_relaxed))
            return false;
        Lanes lanes;
        survey_lanes(f, frame.outward, items.data(), i, out, lanes);
        // std::min(least, distance) of each lane.
        least = _mm256_min_pd(lanes.distance, least);
        if (frame.outward)
            continue;
        if (lanes.off_cone != 0)
            return false; // the apex sees a box too far off the axis, or is inside it
        for (int l = 0; l < kLanes; ++l) {
            const PencilFootprint& fp = out.footprints[i + std::size_t(l)];
            grid.include(fp.x0, fp.x1, fp.y0, fp.y1);
        }
    }
    alignas(32) double lane_least[kLanes];
    _mm256_store_pd(lane_least, least);
    for (double d : lane_least)
        nearest = std::min(nearest, d);
    if (i == end)
        return true;
    // Scalar tail: the abandon flag was looked at within the last kSurveyBetweenLooks.
    return survey_pencil_primitives(frame, items, i, end, out, nearest, grid, nullptr);
}
