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

// The cells of a primitive's footprint.
struct PencilCellRect
{
    int x0, x1, y0, y1; // x0 > x1 when none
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

// The grid's cells: cells_x by cells_y over `rect`, cells_per_unit_x and
// cells_per_unit_y a unit of grid coordinates, and the slack by which
// footprints are widened.
struct PencilGridCells
{
    PencilGridRect rect;
    double cells_per_unit_x, cells_per_unit_y;
    int cells_x, cells_y;
    double slack;
};

// The rects of primitives begin to end: the cells of each footprint widened
// by the slack, every cell for a primitive seen everywhere, none for one
// behind the apex or off the grid.
void pencil_cell_rects(const PencilGridCells& grid, const PencilFootprint* footprints, const PencilSeen* seen,
                       std::size_t begin, std::size_t end, PencilCellRect* rects);
// The same, four listings at a time in AVX2: only where simd_uses_avx2().
__attribute__((target("avx2"))) void pencil_cell_rects_avx2(const PencilGridCells& grid,
                                                            const PencilFootprint* footprints,
                                                            const PencilSeen* seen, std::size_t begin,
                                                            std::size_t end, PencilCellRect* rects);
