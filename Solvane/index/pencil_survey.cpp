/*
 * Surveys primitives from an apex, turns what it sees into grid cells, and packs a cell's entries
 * into blocks. The survey fills listings, margins, seen states and footprints by primitive number;
 * pencil_cell_rects then reads the seen states and footprints against a grid whose rectangle is
 * already set, and the packing gathers listings through a list of indices. The AVX2 survey hands
 * its leftover primitives to the scalar one and must match it bit for bit, so regrouping
 * arithmetic here needs the same change there.
 */
#include "Solvane/index/pencil_survey.h"

#include <xmmintrin.h>

#include "Solvane/index/pencil_pack.h"

#include "Solvane/index/pencil_survey_rules.h"
#include "Solvane/index/rounding.h"

namespace {

using DVec3 = glm::dvec3;

DVec3 dvec(const Vec3& v)
{
    return DVec3(double(v.x), double(v.y), double(v.z));
}

// Distance from p to the box, 0 inside.
double distance_to(const DVec3& p, const WorldBounds& b)
{
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) {
        const double below = double(b.lo[c]) - p[c];
        const double above = p[c] - double(b.hi[c]);
        const double d = std::max(0.0, std::max(below, above));
        sum += d * d;
    }
    return std::sqrt(sum);
}

// Grid coordinates of a box seen from the apex: the interval of (c.u + t)/(c.w + s)
// over |t| <= ru, |s| <= rw, which holds the image of every point of the box.
void image_interval(double cu, double ru, double near_w, double far_w, double& lo, double& hi)
{
    // For positive depths each quotient is monotonic in the depth, so its extremes lie at near_w
    // or far_w, and the numerator's sign decides which. With cu 3, ru 1 and depths 2 to 4, lo is
    // min(1, 0.5) = 0.5 and hi is max(2, 1) = 2.
    lo = std::min((cu - ru) / near_w, (cu - ru) / far_w);
    hi = std::max((cu + ru) / near_w, (cu + ru) / far_w);
}

} // namespace

// Outputs are indexed by primitive number, not from begin, so disjoint ranges write disjoint
// elements. nearest and grid build on the values passed in, and after a false return they and the
// outputs may be partly updated.
bool survey_pencil_primitives(const PencilSurveyFrame& frame, const std::vector<PrimBvhItem>& items,
                              std::size_t begin, std::size_t end, const PencilSurveyOutput& out, double& nearest,
                              PencilGridRect& grid, const std::atomic<bool>* abandon)
{
    const DVec3& apex = frame.apex;
    const WorldBounds& origins = frame.origins;
    const DVec3 abs_u = glm::abs(frame.u), abs_v = glm::abs(frame.v), abs_w = glm::abs(frame.w);
    for (std::size_t i = begin; i < end; ++i) {
        if ((i - begin) % kSurveyBetweenLooks == 0 && abandon != nullptr && abandon->load(std::memory_order_relaxed))
            return false;
        out.seen[i] = PencilSeen::within;
        const WorldBounds& b = items[i].bounds;
        const MarginWeights& weights = items[i].weights;
        double dist2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            // The greatest separation on this axis between a point of the box and a ray origin:
            // box 2 to 3 against origins 0 to 1 gives 3.
            const double d =
                std::max(std::fabs(double(b.hi[c]) - origins.lo[c]), std::fabs(origins.hi[c] - double(b.lo[c])));
            dist2 += d * d;
        }
        const double margin = 2.0 * (double(frame.frame_margin) * weights.frame +
                                     double(frame.quadric_margin) * weights.quadric * dist2);
        out.margins[i] = margin;
        WorldBounds inflated;
        for (int c = 0; c < 3; ++c) {
            // Rounding outward keeps the float box around the exact inflated one. Distance and
            // footprint below use this rounded box, so they agree with what is listed.
            inflated.lo[c] = round_down(double(b.lo[c]) - margin);
            inflated.hi[c] = round_up(double(b.hi[c]) + margin);
        }
        const DVec3 lo = dvec(inflated.lo), hi = dvec(inflated.hi);
        const double distance = distance_to(apex, inflated);
        nearest = std::min(nearest, distance);
        PencilListing& listing = out.listings[i];
        for (int c = 0; c < 3; ++c) {
            listing.lo[c] = inflated.lo[c];
            listing.hi[c] = inflated.hi[c];
        }
        listing.distance = round_down(distance);
        listing.prim = int(i);
        out.distances[i] = listing.distance;

        const DVec3 c = 0.5 * (lo + hi) - apex;
        const DVec3 h = 0.5 * (hi - lo);
        // Taking h against the absolute axis gives the largest reach of any corner along w: h (1,
        // 2, 0) with w (0.6, -0.8, 0) gives 0.6 + 1.6 = 2.2.
        const double cw = glm::dot(c, frame.w), rw = glm::dot(h, abs_w);
        const double near_w = cw - rw, far_w = cw + rw;
        // Distance to the farthest corner, so a positive near_w / farthest bounds from below the
        // cosine between w and any point of the box.
        const double farthest = glm::length(glm::max(glm::abs(lo - apex), glm::abs(hi - apex)));
        if (frame.outward) {
            // Negated comparisons also catch NaN. This test comes before the next so that a box
            // wholly behind is not listed everywhere.
            if (!(far_w > 0.0)) {
                out.seen[i] = PencilSeen::behind;
                continue;
            }
            if (!(near_w > kMinOutwardAxisCosine * farthest)) {
                out.seen[i] = PencilSeen::everywhere;
                continue;
            }
        } else if (!(near_w > kMinAxisCosine * farthest)) {
            return false; // the apex sees this box too far off the axis, or is inside it
        }
        PencilFootprint& f = out.footprints[i];
        image_interval(glm::dot(c, frame.u), glm::dot(h, abs_u), near_w, far_w, f.x0, f.x1);
        image_interval(glm::dot(c, frame.v), glm::dot(h, abs_v), near_w, far_w, f.y0, f.y1);
        if (!frame.outward)
            grid.include(f.x0, f.x1, f.y0, f.y1);
    }
    return true;
}

void pencil_cell_rects(const PencilGridCells& grid, const PencilFootprint* footprints, const PencilSeen* seen,
                       std::size_t begin, std::size_t end, PencilCellRect* rects)
{
    // The part of the cell that floor((t - start) * per_unit) names: the
    // product by kPencilCoverSteps is exact, so its cell is that one.
    // Clamped first, it is at least 0, where truncation is floor.
    auto part_of = [](double t, double start, double per_unit, int cells) {
        const double c = (t - start) * per_unit * double(kPencilCoverSteps);
        // Clamping before the conversion keeps the value in int's range and puts anything past the
        // grid in its last part.
        return int(std::min(double(cells * kPencilCoverSteps - 1), std::max(0.0, c)));
    };
    constexpr unsigned all_parts = (1u << kPencilCoverSteps) - 1;
    const PencilGridRect& g = grid.rect;
    const double slack = grid.slack;
    for (std::size_t i = begin; i < end; ++i) {
        PencilCellRect& r = rects[i];
        const PencilFootprint& f = footprints[i];
        // Start from every cell with full covers, which is already the answer for a primitive seen
        // everywhere.
        r.x0 = 0;
        r.x1 = std::int16_t(grid.cells_x - 1);
        r.y0 = 0;
        r.y1 = std::int16_t(grid.cells_y - 1);
        r.unused = 0;
        for (std::uint8_t& edge : r.edge_covers)
            edge = std::uint8_t(all_parts);
        if (seen[i] == PencilSeen::everywhere)
            continue;
        const bool outside = f.x1 + slack < g.x0 || f.x0 - slack > g.x1 || f.y1 + slack < g.y0 || f.y0 - slack > g.y1;
        if (seen[i] == PencilSeen::behind || outside) {
            // Only the columns mark an empty rect; the rows keep their full range, so emptiness
            // must be tested on x.
            r.x0 = 1;
            r.x1 = 0;
            continue;
        }
        const int parts[4] = {part_of(f.x0 - slack, g.x0, grid.cells_per_unit_x, grid.cells_x),
                              part_of(f.x1 + slack, g.x0, grid.cells_per_unit_x, grid.cells_x),
                              part_of(f.y0 - slack, g.y0, grid.cells_per_unit_y, grid.cells_y),
                              part_of(f.y1 + slack, g.y0, grid.cells_per_unit_y, grid.cells_y)};
        std::int16_t* cells[4] = {&r.x0, &r.x1, &r.y0, &r.y1};
        for (int k = 0; k < 4; ++k) {
            // Parts count from 0.
            *cells[k] = std::int16_t(unsigned(parts[k]) / unsigned(kPencilCoverSteps));
            const unsigned part = unsigned(parts[k]) % unsigned(kPencilCoverSteps);
            // From the part on in a first cell, up to it in a last.
            r.edge_covers[k] = std::uint8_t(k % 2 == 0 ? (all_parts << part) & all_parts
                                                       : all_parts >> (kPencilCoverSteps - 1 - part));
        }
    }
}

void pack_pencil_cell(const PencilListing* listings, const int* listed, int first, int stop, int prefetch_end,
                      PencilEntryBlock* block, const std::uint16_t* listed_covers, std::uint16_t* covers)
{
    constexpr int lanes = PencilEntryBlock::kLanes;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    for (int e0 = first; e0 < stop; e0 += lanes, ++block)
        for (int l = 0; l < lanes; ++l) {
            const int e = e0 + l;
            // The look-ahead may pass stop, so listed must be readable up to prefetch_end.
            if (e + kPackPrefetchAhead < prefetch_end)
                _mm_prefetch(reinterpret_cast<const char*>(&listings[listed[e + kPackPrefetchAhead]]), _MM_HINT_T0);
            if (e < stop) {
                const PencilListing& entry = listings[listed[e]];
                block->set(l, entry.prim, entry.distance, entry.lo, entry.hi);
            } else {
                // Filler for the last block's spare lanes. Primitive 0 can also be a real entry,
                // so the number alone does not mark a lane as filler.
                block->set(l, 0, 0.0f, zero, zero);
            }
            // Covers are padded with 0 to whole blocks, keeping them in step with the lanes.
            if (listed_covers != nullptr)
                *covers++ = e < stop ? listed_covers[e] : 0;
        }
}
