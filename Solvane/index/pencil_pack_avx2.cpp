// A cell's entries packed a block at a time: the listings of its four
// entries, whose eight words are a block's eight rows in their order
// (bounds low and high axis by axis, distance, primitive), are loaded as
// the rows of a matrix and stored transposed, so that the block holds
// what PencilEntryBlock::set writes lane by lane. Exact: nothing is
// computed, words are only moved; lanes past the list's end are zero, as
// set(l, 0, 0.0f, zero, zero) leaves them. The covers, when asked for, are
// copied as they are, 0 past the end, as the scalar packing does.

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "Solvane/index/pencil_pack.h"

namespace {

static_assert(sizeof(PencilListing) == 32 && alignof(PencilListing) == 32, "a listing fills one aligned row");
static_assert(sizeof(PencilEntryBlock) == 128, "a block fills eight rows of four lanes");
static_assert(offsetof(PencilEntryBlock, lo) == 0 && offsetof(PencilEntryBlock, hi) == 48 &&
                  offsetof(PencilEntryBlock, apex_distance) == 96 && offsetof(PencilEntryBlock, prim) == 112,
              "a block's rows in a listing's order");

} // namespace

__attribute__((target("avx2"))) void pack_pencil_cell_avx2(const PencilListing* listings, const int* listed,
                                                           int first, int stop, int prefetch_end,
                                                           PencilEntryBlock* block,
                                                           const std::uint16_t* listed_covers, std::uint16_t* covers)
{
    constexpr int lanes = PencilEntryBlock::kLanes;
    for (int e0 = first; e0 < stop; e0 += lanes, ++block) {
        __m256 row[lanes];
        for (int l = 0; l < lanes; ++l) {
            const int e = e0 + l;
            if (e + kPackPrefetchAhead < prefetch_end)
                _mm_prefetch(reinterpret_cast<const char*>(&listings[listed[e + kPackPrefetchAhead]]), _MM_HINT_T0);
            row[l] = e < stop ? _mm256_load_ps(&listings[listed[e]].lo[0]) : _mm256_setzero_ps();
        }
        // Rows k and k + 4 of the block in the halves of col[k].
        const __m256 t0 = _mm256_unpacklo_ps(row[0], row[1]), t1 = _mm256_unpackhi_ps(row[0], row[1]);
        const __m256 t2 = _mm256_unpacklo_ps(row[2], row[3]), t3 = _mm256_unpackhi_ps(row[2], row[3]);
        const __m256 col0 = _mm256_shuffle_ps(t0, t2, 0x44), col1 = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 col2 = _mm256_shuffle_ps(t1, t3, 0x44), col3 = _mm256_shuffle_ps(t1, t3, 0xee);
        float* out = &block->lo[0][0];
        _mm256_store_ps(out, _mm256_permute2f128_ps(col0, col1, 0x20));
        _mm256_store_ps(out + 8, _mm256_permute2f128_ps(col2, col3, 0x20));
        _mm256_store_ps(out + 16, _mm256_permute2f128_ps(col0, col1, 0x31));
        _mm256_store_ps(out + 24, _mm256_permute2f128_ps(col2, col3, 0x31));
        if (listed_covers == nullptr)
            continue;
        if (e0 + lanes <= stop)
            std::memcpy(covers, &listed_covers[e0], lanes * sizeof *covers);
        else
            for (int l = 0; l < lanes; ++l)
                covers[l] = e0 + l < stop ? listed_covers[e0 + l] : 0;
        covers += lanes;
    }
}
