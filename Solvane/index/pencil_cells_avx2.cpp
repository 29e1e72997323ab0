// The cells of a pencil's listings four at a time, with the parts of their
// edge cells: each listing is a lane of doubles that does
// pencil_cell_rects's operations in their order.
//
// Exact: the footprint widened by the slack, its place on the grid in
// parts of cells are the scalar sums and products; std::max(0.0, c) and
// std::min(double(parts - 1), m) are _mm256_max_pd(c, 0.0) and
// _mm256_min_pd(m, parts - 1), which pick the same operand in every case,
// NaN included; the conversion to int truncates as int() does; the cell
// and the part in it are the part's shift and its low bits, the edge's
// bits shifts of eight set bits as the scalar ones; and the comparisons
// with the grid's borders are the scalar ordered ones. Lanes seen
// everywhere, or behind the apex or off the grid, take the rect the scalar
// code gives them whatever their footprint holds. The last listings of a
// range that do not fill four lanes go through the scalar code.

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "Solvane/index/pencil_survey.h"

namespace {

constexpr int kLanes = 4;

static_assert(sizeof(PencilFootprint) == 4 * sizeof(double), "a footprint fills four doubles");
static_assert(sizeof(PencilSeen) == 1, "seen fills a byte");
static_assert(sizeof(PencilCellRect) == 16 && offsetof(PencilCellRect, y0) == 4 &&
                  offsetof(PencilCellRect, edge_covers) == 8 && offsetof(PencilCellRect, unused) == 12,
              "a rect's cells in two ints, its edges' covers a third, a fourth unused");
static_assert(kPencilCoverSteps == 8, "parts of a cell counted by shifts of three");

// int(std::min(double(parts - 1), std::max(0.0, (t - start) * per_unit * steps))).
__attribute__((target("avx2"))) __m128i part_of(__m256d t, __m256d start, __m256d per_unit, __m256d last)
{
    const __m256d c =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(t, start), per_unit), _mm256_set1_pd(double(kPencilCoverSteps)));
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(c, _mm256_setzero_pd()), last));
}

// The parts held in a first cell: from the part on; in a last: up to it.
__attribute__((target("avx2"))) __m128i first_edge(__m128i part)
{
    const __m128i all = _mm_set1_epi32(0xff);
    return _mm_and_si128(_mm_sllv_epi32(all, _mm_and_si128(part, _mm_set1_epi32(7))), all);
}

__attribute__((target("avx2"))) __m128i last_edge(__m128i part)
{
    const __m128i past = _mm_sub_epi32(_mm_set1_epi32(7), _mm_and_si128(part, _mm_set1_epi32(7)));
    return _mm_srlv_epi32(_mm_set1_epi32(0xff), past);
}

__attribute__((target("avx2"))) __m128i narrowed(__m256d mask)
{
    const __m256i picked =
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    return _mm256_castsi256_si128(picked);
}

} // namespace

__attribute__((target("avx2"))) void pencil_cell_rects_avx2(const PencilGridCells& grid,
                                                            const PencilFootprint* footprints,
                                                            const PencilSeen* seen, std::size_t begin,
                                                            std::size_t end, PencilCellRect* rects)
{
    const PencilGridRect& g = grid.rect;
    const __m256d slack = _mm256_set1_pd(grid.slack);
    const __m256d g_x0 = _mm256_set1_pd(g.x0), g_x1 = _mm256_set1_pd(g.x1);
    const __m256d g_y0 = _mm256_set1_pd(g.y0), g_y1 = _mm256_set1_pd(g.y1);
    const __m256d per_unit_x = _mm256_set1_pd(grid.cells_per_unit_x);
    const __m256d per_unit_y = _mm256_set1_pd(grid.cells_per_unit_y);
    const __m256d last_x = _mm256_set1_pd(double(grid.cells_x * kPencilCoverSteps - 1));
    const __m256d last_y = _mm256_set1_pd(double(grid.cells_y * kPencilCoverSteps - 1));
    const __m128i all_x = _mm_set1_epi32(grid.cells_x - 1), all_y = _mm_set1_epi32(grid.cells_y - 1);
    std::size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
        // Footprints into x0, x1, y0, y1 of the four lanes.
        const __m256d f0 = _mm256_loadu_pd(&footprints[i].x0), f1 = _mm256_loadu_pd(&footprints[i + 1].x0);
        const __m256d f2 = _mm256_loadu_pd(&footprints[i + 2].x0), f3 = _mm256_loadu_pd(&footprints[i + 3].x0);
        const __m256d t0 = _mm256_permute2f128_pd(f0, f2, 0x20), t1 = _mm256_permute2f128_pd(f1, f3, 0x20);
        const __m256d t2 = _mm256_permute2f128_pd(f0, f2, 0x31), t3 = _mm256_permute2f128_pd(f1, f3, 0x31);
        const __m256d x0 = _mm256_unpacklo_pd(t0, t1), x1 = _mm256_unpackhi_pd(t0, t1);
        const __m256d y0 = _mm256_unpacklo_pd(t2, t3), y1 = _mm256_unpackhi_pd(t2, t3);

        const __m256d low_x = _mm256_sub_pd(x0, slack), high_x = _mm256_add_pd(x1, slack);
        const __m256d low_y = _mm256_sub_pd(y0, slack), high_y = _mm256_add_pd(y1, slack);
        const __m256d outside =
            _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(high_x, g_x0, _CMP_LT_OQ), _mm256_cmp_pd(low_x, g_x1, _CMP_GT_OQ)),
                         _mm256_or_pd(_mm256_cmp_pd(high_y, g_y0, _CMP_LT_OQ), _mm256_cmp_pd(low_y, g_y1, _CMP_GT_OQ)));

        int seen_bytes;
        std::memcpy(&seen_bytes, &seen[i], sizeof seen_bytes);
        const __m128i seen_lanes = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(seen_bytes));
        const __m128i everywhere = _mm_cmpeq_epi32(seen_lanes, _mm_set1_epi32(int(PencilSeen::everywhere)));
        const __m128i none = _mm_andnot_si128(
            everywhere,
            _mm_or_si128(_mm_cmpeq_epi32(seen_lanes, _mm_set1_epi32(int(PencilSeen::behind))), narrowed(outside)));

        const __m128i parts[4] = {part_of(low_x, g_x0, per_unit_x, last_x), part_of(high_x, g_x0, per_unit_x, last_x),
                                  part_of(low_y, g_y0, per_unit_y, last_y), part_of(high_y, g_y0, per_unit_y, last_y)};
        __m128i r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = _mm_srli_epi32(parts[k], 3); // parts are at least 0
        // The edges' covers as the four bytes of a lane, all parts where
        // the rect is every cell or none.
        const __m128i columns = _mm_or_si128(first_edge(parts[0]), _mm_slli_epi32(last_edge(parts[1]), 8));
        const __m128i rows = _mm_or_si128(first_edge(parts[2]), _mm_slli_epi32(last_edge(parts[3]), 8));
        const __m128i edges = _mm_or_si128(columns, _mm_slli_epi32(rows, 16));
        const __m128i edge_covers = _mm_or_si128(edges, _mm_or_si128(none, everywhere));
        // Every cell: 0, cells_x - 1, 0, cells_y - 1; none: 1, 0, 0, cells_y - 1.
        r[0] = _mm_blendv_epi8(_mm_blendv_epi8(r[0], _mm_set1_epi32(1), none), _mm_setzero_si128(), everywhere);
        r[1] = _mm_blendv_epi8(_mm_blendv_epi8(r[1], _mm_setzero_si128(), none), all_x, everywhere);
        r[2] = _mm_blendv_epi8(r[2], _mm_setzero_si128(), _mm_or_si128(none, everywhere));
        r[3] = _mm_blendv_epi8(r[3], all_y, _mm_or_si128(none, everywhere));

        // Lanes into rects: the cells, from 0 to kPencilMaxCells, two to an int.
        const __m128i xs = _mm_or_si128(r[0], _mm_slli_epi32(r[1], 16));
        const __m128i ys = _mm_or_si128(r[2], _mm_slli_epi32(r[3], 16));
        const __m128i zero = _mm_setzero_si128();
        const __m128i a0 = _mm_unpacklo_epi32(xs, ys), a1 = _mm_unpackhi_epi32(xs, ys);
        const __m128i a2 = _mm_unpacklo_epi32(edge_covers, zero), a3 = _mm_unpackhi_epi32(edge_covers, zero);
        const __m128i rect[kLanes] = {_mm_unpacklo_epi64(a0, a2), _mm_unpackhi_epi64(a0, a2),
                                      _mm_unpacklo_epi64(a1, a3), _mm_unpackhi_epi64(a1, a3)};
        for (int l = 0; l < kLanes; ++l)
            _mm_store_si128(reinterpret_cast<__m128i*>(&rects[i + std::size_t(l)]), rect[l]);
    }
    pencil_cell_rects(grid, footprints, seen, i, end, rects);
}
