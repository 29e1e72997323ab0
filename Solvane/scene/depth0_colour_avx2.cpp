// The last level of shading of a run's eight primary hits at depth 0, one
// hit per lane: lambert and highlight from the hit's geometry and shadow
// value, the clamped colour and its 8-bit channels packed as the image
// stores them.
//
// Exact: each lane does shade_lit_surface's float operations at depth 0 in
// their order -- 0.3 + ((1 - sha) * 0.7) * diffuse, ((1 - sha) * spec) *
// shine, colour * lambert + highlight -- then clamp01 (NaN passes through,
// as its two comparisons let it) and channel_8bit: 255 * c, 0 unless above
// 0 (NaN included), 255 from 255 up, else truncated toward zero, which is
// what cvttps2dq does in between. No FMA: the target does not ask for it
// and the build keeps -ffp-contract=off.

#include "Solvane/scene/run_shading.h"

#include <immintrin.h>

namespace {

// clamp01 on each lane: below 0 to 0, above 1 to 1, anything else as it is.
__attribute__((target("avx2"))) __m256 clamped(__m256 v)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    return _mm256_blendv_ps(v, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ));
}

// channel_8bit on each lane.
__attribute__((target("avx2"))) __m256i channel(__m256 c)
{
    const __m256 v = _mm256_mul_ps(_mm256_set1_ps(255.0f), c);
    const __m256 full = _mm256_set1_ps(255.0f);
    const __m256i truncated = _mm256_cvttps_epi32(v);
    const __m256i capped = _mm256_blendv_epi8(truncated, _mm256_set1_epi32(255),
                                              _mm256_castps_si256(_mm256_cmp_ps(v, full, _CMP_GE_OQ)));
    return _mm256_and_si256(capped, _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ)));
}

} // namespace

__attribute__((target("avx2"))) void depth0_run_pixels_avx2(const SurfaceHit hits[], const SurfaceGeometry geometry[],
                                                            const bool found[], const float sha[], int count,
                                                            std::uint32_t out[])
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
    __m256i channels[3];
    for (int k = 0; k < 3; ++k)
        channels[k] =
            channel(clamped(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(colour[k]), lambert), highlight)));
    const __m256i rgb = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(channels[0], 16),
                                                        _mm256_slli_epi32(channels[1], 8)),
                                        channels[2]);
    const __m256i pixels = _mm256_or_si256(_mm256_set1_epi32(int(0xff000000u)), rgb);
    alignas(32) std::uint32_t packed[kShadingLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(packed), pixels);
    for (int i = 0; i < count; ++i)
        out[i] = packed[i];
}
