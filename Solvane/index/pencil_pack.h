#pragma once
// The last step of a pencil's making: a cell's list, as primitive numbers,
// into its blocks of four entries. The scalar packing and the AVX2 one
// write the same blocks bit for bit.

#include "Solvane/index/pencil_entry_block.h"
#include "Solvane/index/pencil_survey.h"

// The lists are read by primitive, far apart in memory: each listing is
// asked for this many entries ahead.
constexpr int kPackPrefetchAhead = 16;

// Entries first to stop of `listed` into blocks from `block` on, four a
// block, with the listings of their primitives; the lanes after the last
// entry are cleared. Listings of entries before `prefetch_end` are asked
// for ahead. When `listed_covers` is given, the entries' covers (by entry
// as `listed`) go lane by lane as the blocks into `covers`, from its start,
// 0 past the last entry.
void pack_pencil_cell(const PencilListing* listings, const int* listed, int first, int stop, int prefetch_end,
                      PencilEntryBlock* block, const std::uint16_t* listed_covers = nullptr,
                      std::uint16_t* covers = nullptr);
// The same, a block at a time in AVX2: only where simd_uses_avx2().
__attribute__((target("avx2"))) void pack_pencil_cell_avx2(const PencilListing* listings, const int* listed,
                                                           int first, int stop, int prefetch_end,
                                                           PencilEntryBlock* block,
                                                           const std::uint16_t* listed_covers = nullptr,
                                                           std::uint16_t* covers = nullptr);
