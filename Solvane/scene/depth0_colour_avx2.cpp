// The last level of shading of a run's eight primary hits at depth 0, one
// hit per lane: lambert and highlight from the hit's geometry and shadow
// value, the clamped colour and its 8-bit channels packed as the image
// stores them.
//
// Exact: each lane does shade_lit_surface's float operations at depth 0 in
// their order -- 0.3 + ((1 - sha) * 0.7) * diffuse, ((1 - sha) * spec) *
// shine, colour * lambert + highlight -- then channel_8bit: 255 * c, 0
// unless above 0 (NaN included), 255 from 255 up, else truncated toward
// zero, which is what cvttps2dq does in between. clamp01 before it changes
// no channel (NaN passes it), so the pixels leave it out; the colours, which
// the tests hold against shade_lit_surface's, keep it. No FMA: the target
// does not ask for it and the build keeps -ffp-contract=off.

#include "Solvane/scene/run_shading.h"

#include <immintrin.h>

namespace {

// channel_8bit on each lane, which gives clamp01's answer unasked: 255 * c
// is 255 or more for c above 1, and 0 or less for c below 0.
__attribute__((target("avx2"))) __m256i channel(__m256 c)
{
    const __m256 v = _mm256_mul_ps(_mm256_set1_ps(255.0f), c);
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256i truncated = _mm256_cvttps_epi32(v);
    const __m256i capped = _mm256_blendv_epi8(truncated, _mm256_set1_epi32(255),
                                              _mm256_castps_si256(_mm256_cmp_ps(v, full, _CMP_GE_OQ)));
    return _mm256_and_si256(capped, _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ)));
}

// The colours of the lanes before clamp01: colour * lambert + highlight.
struct LaneColours
{
    __m256 c[3];
};

__attribute__((target("avx2"))) LaneColours depth0_colours(const SurfaceHit hits[], const SurfaceGeometry geometry[],
                                                           const bool found[], const float sha[], int count)
{
    // Lanes without a hit shade zeros, which give black.
    alignas(32) float colour[3][kShadingLanes] = {}, spec[kShadingLanes] = {}, diffuse[kShadingLanes] = {},
                      shine[kShadingLanes] = {}, shadow[kShadingLanes] = {};
    for (int i = 0; i < count; ++i) {
        if (!found[i])
            continue;
        const Node& node = *hits[i].I.node;
        for (int k = 0; k < 3; ++k)
            colour[k][i] = node.Col[k];
        spec[i] = node.spec;
        diffuse[i] = geometry[i].diffuse;
        shine[i] = geometry[i].shine;
        shadow[i] = sha[i];
    }
    const __m256 lit = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_load_ps(shadow));
    const __m256 lambert = _mm256_add_ps(
        _mm256_set1_ps(0.3f), _mm256_mul_ps(_mm256_mul_ps(lit, _mm256_set1_ps(0.7f)), _mm256_load_ps(diffuse)));
    const __m256 highlight = _mm256_mul_ps(_mm256_mul_ps(lit, _mm256_load_ps(spec)), _mm256_load_ps(shine));
    LaneColours result;
    for (int k = 0; k < 3; ++k)
        result.c[k] = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(colour[k]), lambert), highlight);
    return result;
}

// clamp01 on each lane: below 0 to 0, above 1 to 1, anything else (NaN too) as it is.
__attribute__((target("avx2"))) __m256 clamped(__m256 v)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    return _mm256_blendv_ps(v, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ));
}

} // namespace

__attribute__((target("avx2"))) void depth0_run_colours_avx2(const SurfaceHit hits[],
                                                             const SurfaceGeometry geometry[], const bool found[],
                                                             const float sha[], int count, Vec3 out[])
{
    const LaneColours colours = depth0_colours(hits, geometry, found, sha, count);
    alignas(32) float channels[3][kShadingLanes];
    for (int k = 0; k < 3; ++k)
        _mm256_store_ps(channels[k], clamped(colours.c[k]));
    for (int i = 0; i < count; ++i)
        out[i] = Vec3(channels[0][i], channels[1][i], channels[2][i]);
}

__attribute__((target("avx2"))) void depth0_run_pixels_avx2(const SurfaceHit hits[], const SurfaceGeometry geometry[],
                                                            const bool found[], const float sha[], int count,
                                                            std::uint32_t out[])
{
    int hit_lanes = 0;
    for (int i = 0; i < count; ++i)
        hit_lanes |= int(found[i]) << i;
    if (hit_lanes == 0) {
        // What a lane without a hit shades: black.
        for (int i = 0; i < count; ++i)
            out[i] = 0xff000000u;
        return;
    }
    const LaneColours colours = depth0_colours(hits, geometry, found, sha, count);
    const __m256i rgb = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi32(channel(colours.c[0]), 16), _mm256_slli_epi32(channel(colours.c[1]), 8)),
        channel(colours.c[2]));
    const __m256i pixels = _mm256_or_si256(_mm256_set1_epi32(int(0xff000000u)), rgb);
    alignas(32) std::uint32_t packed[kShadingLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(packed), pixels);
    for (int i = 0; i < count; ++i)
        out[i] = packed[i];
}
