#pragma once
// The first steps of a pencil's making: each primitive's bounds inflated by
// the margins of the slab tests, their distance from the apex, and the
// rectangle of grid coordinates through which the apex sees them; then,
// once the grid is set, the cells of that rectangle. The scalar forms and
// the AVX2 ones write the same outputs bit for bit.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <glm/glm.hpp>

#include "Solvane/index/world_bounds.h"

// How the apex sees a primitive. An outward pencil never lists one behind
// the apex and lists one seen too far off its axis everywhere.
enum class PencilSeen : char { within, behind, everywhere };

// A primitive as the cells list it: its inflated bounds and their distance
// from the apex. Aligned so that the packing, which reads them in list
// order far apart, reads one cache line for each.
struct alignas(32) PencilListing
{
    float lo[3], hi[3];
    float distance; // rounded down
    int prim;       // position in the index's scene tree
};

// Columns and rows each cell is cut into for the entries' covers.
constexpr int kPencilCoverSteps = 8;
// Most cells a side of a grid: a rect's cells fit 16 bits.
constexpr int kPencilMaxCells = 4096;

// The cells of a primitive's footprint, and the parts of its edge cells
// that the footprint reaches: each cell is cut into kPencilCoverSteps
// columns and as many rows, and an entry's cover in a cell holds bit c for
// column c and bit kPencilCoverSteps + r for row r. Sixteen bytes aligned,
// so that the merge by distance, which reads them far apart, reads one
// cache line for each.
struct alignas(16) PencilCellRect
{
    std::int16_t x0, x1, y0, y1; // x0 > x1 when none
    // The columns held in the first and the last column of cells, and the
    // rows in the first and the last row; all of them when the rect is
    // every cell or none.
    std::uint8_t edge_covers[4];
    std::uint32_t unused; // 0

    // The cover of the entry in the cell at column cx, row cy of the
    // rectangle. Without branches: which cells are edges is no pattern.
    std::uint16_t cover_in(int cx, int cy) const
    {
        const unsigned columns = edge_or_all(cx == x0, 0) & edge_or_all(cx == x1, 1);
        const unsigned rows = edge_or_all(cy == y0, 2) & edge_or_all(cy == y1, 3);
        return std::uint16_t(columns | rows << kPencilCoverSteps);
    }
    unsigned edge_or_all(bool edge, int k) const
    {
        constexpr unsigned all = (1u << kPencilCoverSteps) - 1;
        return unsigned(edge_covers[k]) | (all & (unsigned(edge) - 1u));
    }
};

// Grid coordinates that hold the image of every point of a primitive's
// inflated bounds.
struct PencilFootprint
{
    double x0, x1, y0, y1;
};

// A rectangle of grid coordinates, grown to hold footprints.
struct PencilGridRect
{
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    double widest = 0.0; // largest squared distance of a held point from the axis

    void include(double fx0, double fx1, double fy0, double fy1)
    {
        const double fx = std::max(std::fabs(fx0), std::fabs(fx1));
        const double fy = std::max(std::fabs(fy0), std::fabs(fy1));
        widest = std::max(widest, fx * fx + fy * fy);
        x0 = std::min(x0, fx0);
        x1 = std::max(x1, fx1);
        y0 = std::min(y0, fy0);
        y1 = std::max(y1, fy1);
    }
    void include(const PencilGridRect& r)
    {
        widest = std::max(widest, r.widest);
        x0 = std::min(x0, r.x0);
        x1 = std::max(x1, r.x1);
        y0 = std::min(y0, r.y0);
        y1 = std::max(y1, r.y1);
    }
};

// What a survey reads besides the primitives: the apex, the grid's frame
// (directions d are placed at (d.u / d.w, d.v / d.w)), the region where the
// rays start and the margins of their slab tests.
struct PencilSurveyFrame
{
    glm::dvec3 apex, u, v, w;
    WorldBounds origins;
    float frame_margin, quadric_margin;
    bool outward;
};

// Where a survey writes, by primitive number. A footprint is written only
// for a primitive seen within the grid.
struct PencilSurveyOutput
{
    PencilListing* listings;
    float* distances;        // as the listings'
    PencilFootprint* footprints;
    double* margins; // by which the bounds were inflated
    PencilSeen* seen;
};

// Surveys primitives begin to end of `items`, lowers `nearest` to the least
// distance of their inflated bounds from the apex and, inward, grows `grid`
// to hold their footprints. False when an inward pencil's apex sees one off
// its cone, or once `abandon` (when given) turns true.
bool survey_pencil_primitives(const PencilSurveyFrame& frame, const std::vector<PrimBvhItem>& items,
                              std::size_t begin, std::size_t end, const PencilSurveyOutput& out, double& nearest,
                              PencilGridRect& grid, const std::atomic<bool>* abandon);
// The same, four primitives at a time in AVX2: only where simd_uses_avx2().
__attribute__((target("avx2"))) bool survey_pencil_primitives_avx2(const PencilSurveyFrame& frame,
                                                                   const std::vector<PrimBvhItem>& items,
                                                                   std::size_t begin, std::size_t end,
                                                                   const PencilSurveyOutput& out, double& nearest,
                                                                   PencilGridRect& grid,
                                                                   const std::atomic<bool>* abandon);

// The grid's cells: cells_x by cells_y over `rect` (at most kPencilMaxCells
// a side), cells_per_unit_x and cells_per_unit_y a unit of grid
// coordinates, and the slack by which footprints are widened.
struct PencilGridCells
{
    PencilGridRect rect;
    double cells_per_unit_x, cells_per_unit_y;
    int cells_x, cells_y;
    double slack;
};

// The rects of primitives begin to end: the cells of each footprint widened
// by the slack, every cell for a primitive seen everywhere, none for one
// behind the apex or off the grid; with the parts of the edge cells that
// the widened footprint reaches.
void pencil_cell_rects(const PencilGridCells& grid, const PencilFootprint* footprints, const PencilSeen* seen,
                       std::size_t begin, std::size_t end, PencilCellRect* rects);
// The same, four listings at a time in AVX2: only where simd_uses_avx2().
__attribute__((target("avx2"))) void pencil_cell_rects_avx2(const PencilGridCells& grid,
                                                            const PencilFootprint* footprints,
                                                            const PencilSeen* seen, std::size_t begin,
                                                            std::size_t end, PencilCellRect* rects);
