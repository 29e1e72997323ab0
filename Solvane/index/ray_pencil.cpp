#include "Solvane/index/ray_pencil.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <emmintrin.h>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/pencil_entry_pair_avx2.h"
#include "Solvane/index/pencil_pack.h"
#include "Solvane/index/pencil_survey.h"
#include "Solvane/index/rounding.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/support/simd_support.h"

namespace {

using DVec3 = glm::dvec3;

// The scene must be seen from the apex within this cosine of the grid's axis.
constexpr double kMinAxisCosine = 0.7071;
// Rays whose direction lies farther from the axis than this go to the index.
constexpr float kMinRayAxisCosine2 = 0.25f;
// Longer directions go to the index: their squares would overflow.
constexpr float kMaxLength2 = 1e30f;
// How close to the apex a line passes, relative to the apex's distance
// from the scene: well above the rounding of rays aimed at it.
constexpr double kLineTolerance = 1e-5;
// About this many grid cells per primitive, and no more than this many a side.
constexpr double kCellsPerPrimitive = 1.0;
constexpr int kMaxCellsPerSide = 1024;
static_assert(kMaxCellsPerSide <= kPencilMaxCells, "a grid's rects fit their cells");
// Cells name the boxes crossed in bit sets of this many words at most, all
// cells together; beyond, the walk's own box tests certify every winner.
constexpr std::size_t kMaxCellBoxWords = std::size_t(1) << 22;
// Widening of the comparisons with the lists' apex distances, which are rounded.
constexpr float kDistanceGrowth = 1.0f + 0x1p-12f;

// The certificates of crossed boxes. A face counts only when the apex lies
// this far (in the box's own units) on the side the rays come from, so that
// its rays cannot graze the face's plane.
constexpr double kApexOffFace = 1e-3;
// Crossings more oblique than this cosine would outgrow the rounding bound.
constexpr double kMinFaceCosine = 0.1;
// Outward rays must cross a face this many times Epsilon of their longest
// direction beyond their origins, so the walk's parameter test passes.
constexpr double kFaceBeyondEpsilons = 4.0;
// The rounding of the walk's face test in the box's frame, in its units: a
// floor for the matrix products, and float ulps of the apex's local
// distance per unit of obliquity.
constexpr double kFaceRoundingFloor = 2e-4;
constexpr double kFaceRoundingUlps = 512.0;
// Between a hit and the faces of its boxes, per unit of the longest
// direction plus a floor, in world units: far above the rounding of the
// walk's parameters.
constexpr double kHitClearancePerLength = 2e-5;
constexpr double kHitClearanceFloor = 1e-6;

DVec3 dvec(const Vec3& v)
{
    return DVec3(double(v.x), double(v.y), double(v.z));
}

double farthest_corner_length(const WorldBounds& b)
{
    double best = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        const DVec3 p((corner & 1) ? b.hi.x : b.lo.x, (corner & 2) ? b.hi.y : b.lo.y, (corner & 4) ? b.hi.z : b.lo.z);
        best = std::max(best, glm::length(p));
    }
    return best;
}

// Storage kept from one making to the next at its largest size, so that
// its pages are not fresh each time; left uninitialised for the ranges of a
// making to write.
template <class T>
class Reused
{
public:
    T* fit(std::size_t n)
    {
        if (n > size_) {
            data_.reset();
            data_.reset(new T[n]);
            size_ = n;
        }
        return data_.get();
    }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* get() { return data_.get(); }
    const T* get() const { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

// Positions begin to end ordered by distance, ties by position, into
// sorted[begin, end) as items of a key and a position (key << 32 |
// position), which order as the pairs do: a stable radix sort of the float
// bits, which order non-negative floats as integers do. Each key travels
// with its position, so every pass reads its input in order.
void by_distance(const float* distances, std::size_t begin, std::size_t end, std::uint64_t* keyed,
                 std::uint64_t* keyed_next, std::uint64_t* sorted)
{
    constexpr int kDigitBits = 11;
    constexpr int kPasses = 3;
    constexpr std::uint32_t kDigits = 1u << kDigitBits;
    std::uint64_t* items = keyed + begin;
    std::uint64_t* next = keyed_next + begin;
    const std::size_t count = end - begin;
    std::vector<std::uint32_t> starts(std::size_t(kPasses) * kDigits, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const float d = distances[begin + i] > 0.0f ? distances[begin + i] : 0.0f;
        std::uint32_t key;
        std::memcpy(&key, &d, sizeof d);
        items[i] = (std::uint64_t(key) << 32) | std::uint64_t(begin + i);
        for (int pass = 0; pass < kPasses; ++pass)
            ++starts[std::size_t(pass) * kDigits + ((key >> (pass * kDigitBits)) & (kDigits - 1))];
    }
    for (int pass = 0; pass < kPasses; ++pass) {
        std::uint32_t* start = &starts[std::size_t(pass) * kDigits];
        std::uint32_t sum = 0;
        for (std::uint32_t d = 0; d < kDigits; ++d) {
            const std::uint32_t n = start[d];
            start[d] = sum;
            sum += n;
        }
        const int shift = 32 + pass * kDigitBits;
        std::uint64_t* to = pass + 1 == kPasses ? sorted + begin : next;
        for (std::size_t i = 0; i < count; ++i)
            to[start[(items[i] >> shift) & (kDigits - 1)]++] = items[i];
        std::swap(items, next);
    }
}

// Places first to end of the merge of the sorted items a[0, na) and
// b[0, nb), as positions into order[first, end), and the rects of those
// positions into ranked[first, end), so that the steps after read them in
// order. No item is in both, so the merge is one order, and where its place
// `first` falls in each of a and b is found by bisection.
void merged_range(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb,
                  std::size_t first, std::size_t end, const PencilCellRect* rects, int* order,
                  PencilCellRect* ranked)
{
    // i items of a and first - i of b come before place `first`.
    std::size_t lo = first > nb ? first - nb : 0, hi = std::min(first, na);
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;
        if (a[i] < b[first - i - 1])
            lo = i + 1;
        else
            hi = i;
    }
    // The rects are read by position, far apart in memory: each is asked
    // for this many items ahead in its half.
    constexpr std::size_t kAhead = 16;
    auto ask_ahead = [rects](const std::uint64_t* items, std::size_t k, std::size_t n) {
        if (k + kAhead < n)
            _mm_prefetch(reinterpret_cast<const char*>(&rects[items[k + kAhead] & 0xffffffffu]), _MM_HINT_T0);
    };
    std::size_t i = lo, j = first - lo;
    for (std::size_t place = first; place < end; ++place) {
        const bool from_a = j == nb || (i < na && a[i] < b[j]);
        if (from_a)
            ask_ahead(a, i, na);
        else
            ask_ahead(b, j, nb);
        const std::uint64_t item = from_a ? a[i++] : b[j++];
        const std::size_t position = std::size_t(item & 0xffffffffu);
        order[place] = int(position);
        ranked[place] = rects[position];
    }
}

} // namespace


// What the survey of one range of primitives found.
struct RayPencil::SurveyPart
{
    double nearest = std::numeric_limits<double>::infinity();
    PencilGridRect grid; // of the footprints
};

// What a making works with, kept for the next: most of it by primitive.
struct RayPencil::Survey
{
    void fit(std::size_t n)
    {
        count = n;
        listings.fit(n);
        rects.fit(n);
        ranked_rects.fit(n);
        distances.fit(n);
        footprints.fit(n);
        margins.fit(n);
        seen.fit(n);
        order.fit(n);
        keyed.fit(n);
        keyed_next.fit(n);
        halves.fit(n);
        nearest = std::numeric_limits<double>::infinity();
        grid = PencilGridRect{};
    }

    std::size_t count = 0;
    Reused<PencilListing> listings;
    Reused<PencilCellRect> rects, ranked_rects; // by primitive, and in the order
    Reused<float> distances; // as the listings', for the sort
    Reused<PencilFootprint> footprints;
    Reused<double> margins; // by which the bounds were inflated
    Reused<PencilSeen> seen;
    // The primitives nearest the apex first, ties by position; the sort's
    // own, and its two halves sorted apart, to be merged.
    Reused<int> order;
    Reused<std::uint64_t> keyed, keyed_next, halves;
    // Range by range, the next entry each range writes in each cell, and
    // the lists as primitive numbers, with the entries' covers when the
    // pencil holds them.
    Reused<int> cursors;
    Reused<int> listed;
    Reused<std::uint16_t> listed_covers;
    double nearest = std::numeric_limits<double>::infinity();
    PencilGridRect grid; // the footprints (inward) or the view (outward)
};

static_assert(RayPencil::kCoverSteps == kPencilCoverSteps, "the covers the making writes are those the walk reads");

namespace {

// Primitives per range of a step, and at most this many ranges: each range
// also counts its entries in every cell. A multiple of the image's three
// makers, so that none waits out a step's last round alone.
constexpr std::size_t kPrimitivesPerRange = 4096;
constexpr int kMaxRanges = 12;

std::size_t range_start(std::size_t count, int ranges, int k)
{
    return count * std::size_t(k) / std::size_t(ranges);
}

} // namespace

RayPencil::RayPencil(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
                     float max_length, const View* view, const std::atomic<bool>* abandon)
    : RayPencil(index, apex, origins, min_length, max_length, view != nullptr)
{
    Making making(*this, view);
    while (making.slices() > 0) {
        for (int k = 0; k < making.slices(); ++k)
            making.run_slice(k, abandon);
        making.close_step(abandon);
    }
}

RayPencil::RayPencil(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
                     float max_length, bool outward)
    : index_(index), apex_(dvec(apex)), origins_(origins), outward_(outward), min_length_(min_length),
      max_length_(max_length)
{
}

bool RayPencil::prepare(const View* view, float& frame_margin, float& quadric_margin, double& origin_reach)
{
    const WorldBounds& scene = index_.scene_bounds();
    const WorldBounds& origins = origins_;
    if (index_.scene_items().empty() ||
        !(origins.lo.x <= origins.hi.x && origins.lo.y <= origins.hi.y && origins.lo.z <= origins.hi.z))
        return false;
    if (!std::isfinite(apex_.x) || !std::isfinite(apex_.y) || !std::isfinite(apex_.z))
        return false;

    // The margins of the index's slab tests for the roundest ray that may
    // belong, doubled: a hit the primitive reports lies within them.
    if (!(max_length_ >= min_length_) || !(double(max_length_) * max_length_ <= kMaxLength2) ||
        !index_.margins_for(round_up(farthest_corner_length(origins)), min_length_, frame_margin, quadric_margin))
        return false;

    const DVec3 centre = 0.5 * (dvec(scene.lo) + dvec(scene.hi));
    const DVec3 axis = view != nullptr ? dvec(view->axis) : centre - apex_;
    if (!set_frame(axis, view != nullptr ? dvec(view->right) : DVec3(0.0)))
        return false;

    line_tolerance_ =
        kLineTolerance * (glm::length(centre - apex_) + 0.5 * glm::length(dvec(scene.hi) - dvec(scene.lo)));
    origin_reach = glm::length(glm::max(glm::abs(dvec(origins.lo) - apex_), glm::abs(dvec(origins.hi) - apex_)));
    if (view != nullptr && view->origin_reach > 0.0f && double(view->origin_reach) < origin_reach)
        origin_reach = double(view->origin_reach);
    max_origin_distance_ = origin_reach;
    // The queries test half the tolerance in float: their error, from the
    // apex's and the origin's lengths, must fit in the other half.
    return 0.5 * line_tolerance_ >= 16.0 * kRoundoff * (origin_reach + glm::length(apex_));
}

bool RayPencil::set_frame(const glm::dvec3& axis, const glm::dvec3& right)
{
    if (!(glm::length(axis) > 0.0) || !std::isfinite(glm::length(axis)))
        return false;
    w_ = glm::normalize(axis);
    DVec3 side = right;
    if (!(glm::length(side) > 0.0))
        side = std::fabs(w_.x) < 0.6 ? DVec3(1, 0, 0) : DVec3(0, 1, 0);
    const DVec3 across = side - glm::dot(side, w_) * w_;
    if (!(glm::length(across) > 1e-6 * glm::length(side)))
        return false;
    u_ = glm::normalize(across);
    v_ = glm::cross(w_, u_);
    return true;
}

// Inflates the bounds of primitives begin to end by the margins and finds
// where the apex sees them. False when an inward pencil's apex sees one off
// its cone.
bool RayPencil::survey_primitives(float frame_margin, float quadric_margin, Survey& s, SurveyPart& part,
                                  std::size_t begin, std::size_t end, const std::atomic<bool>* abandon) const
{
    const PencilSurveyFrame frame{apex_, u_, v_, w_, origins_, frame_margin, quadric_margin, outward_};
    const PencilSurveyOutput out{s.listings.get(), s.distances.get(), s.footprints.get(), s.margins.get(),
                                 s.seen.get()};
    const std::vector<PrimBvhItem>& items = index_.scene_items();
    if (simd_uses_avx2())
        return survey_pencil_primitives_avx2(frame, items, begin, end, out, part.nearest, part.grid, abandon);
    return survey_pencil_primitives(frame, items, begin, end, out, part.nearest, part.grid, abandon);
}

// The grid covers the view of an outward pencil, every footprint of an
// inward one. A scene point on a ray of the pencil is seen from the apex
// within `turn` of the ray's own direction; on the grid that moves it by at
// most turn / cos^2 of its angle from the axis, which `slack` covers with
// the float rounding of a query's place on the grid.
bool RayPencil::set_grid(const View* view, Survey& s, double& slack)
{
    int cells_x = 0, cells_y = 0;
    if (view != nullptr) {
        PencilGridRect corners;
        for (const Vec3& corner : view->corners) {
            const DVec3 d = dvec(corner);
            const double along = glm::dot(d, w_);
            if (!(along > 0.0))
                return false;
            const double x = glm::dot(d, u_) / along, y = glm::dot(d, v_) / along;
            corners.include(x, x, y, y);
        }
        // A little wider than the view, so that rays at its border belong.
        const double border =
            view->exact_corners ? 0.0 : 0.01 * std::max(corners.x1 - corners.x0, corners.y1 - corners.y0);
        s.grid = PencilGridRect{};
        s.grid.include(corners.x0 - border, corners.x1 + border, corners.y0 - border, corners.y1 + border);
        cells_x = view->cells_x;
        cells_y = view->cells_y;
    }
    const double turn = 1.01 * std::asin(line_tolerance_ / s.nearest);
    PencilGridRect& g = s.grid;
    const double radius = std::sqrt(g.widest) + 2.0 * turn;
    slack = 1.05 * turn * (1.0 + radius * radius) + 64.0 * kRoundoff * (1.0 + radius);
    if (view == nullptr) {
        g.x0 -= slack;
        g.y0 -= slack;
        g.x1 += slack;
        g.y1 += slack;
    }
    const double width = g.x1 - g.x0, height = g.y1 - g.y0;
    if (!(width > 0.0 && height > 0.0) || !std::isfinite(width) || !std::isfinite(height))
        return false;
    if (view == nullptr) {
        const double cells = kCellsPerPrimitive * double(s.count);
        cells_x = int(std::sqrt(cells * width / height));
        cells_y = int(cells / double(std::max(1, cells_x)));
    }
    cells_x_ = std::min(kMaxCellsPerSide, std::max(1, cells_x));
    cells_y_ = std::min(kMaxCellsPerSide, std::max(1, cells_y));
    grid_x0_ = g.x0;
    grid_y0_ = g.y0;
    cells_per_unit_x_ = double(cells_x_) / width;
    cells_per_unit_y_ = double(cells_y_) / height;
    return true;
}

// The cells of primitives begin to end.
void RayPencil::cell_rects(Survey& s, double slack, std::size_t begin, std::size_t end) const
{
    const PencilGridCells grid{s.grid, cells_per_unit_x_, cells_per_unit_y_, cells_x_, cells_y_, slack};
    if (simd_uses_avx2())
        pencil_cell_rects_avx2(grid, s.footprints.get(), s.seen.get(), begin, end, s.rects.get());
    else
        pencil_cell_rects(grid, s.footprints.get(), s.seen.get(), begin, end, s.rects.get());
}

void RayPencil::set_query_frame()
{
    f_.apex = Vec3(apex_);
    f_.u = Vec3(u_);
    f_.v = Vec3(v_);
    f_.w = Vec3(w_);
    f_.min_length2 = min_length_ * min_length_;
    f_.max_length2 = max_length_ * max_length_;
    // Float rounding of a query's distance stays far below this widening.
    f_.max_origin_distance = float(max_origin_distance_ * (1.0 - 1e-5));
    f_.line_tolerance2 = float(0.25 * line_tolerance_ * line_tolerance_);
    f_.min_axis_cosine2 = kMinRayAxisCosine2;
    f_.distance_growth = kDistanceGrowth;
    f_.shadow_reach_extra = round_up(line_tolerance_);
    f_.x0 = float(grid_x0_);
    f_.y0 = float(grid_y0_);
    f_.cells_per_unit_x = float(cells_per_unit_x_);
    f_.cells_per_unit_y = float(cells_per_unit_y_);
    f_.cells_x = float(cells_x_);
    f_.cells_y = float(cells_y_);
    lanes_.set(origins_.lo, origins_.hi, f_.apex, f_.u, f_.v, f_.w, f_.x0, f_.y0, f_.cells_per_unit_x,
               f_.cells_per_unit_y, f_.cells_x, f_.cells_y);
}

// The walk's box test passes on a face whose crossing it computes well
// inside the face, ahead of the origin and, in closest-hit mode, before
// the record. A face that looks toward the apex is crossed there by every
// ray of a cell whose grid rectangle lies inside the face's image shrunk
// by what the line's distance from the apex and the rounding of the test
// can move a crossing. A hit inside the box with room to spare then lies
// beyond that crossing toward the scene side: after it along a primary
// ray, before it along a shadow ray.
void RayPencil::mark_crossed_boxes(const Survey& s, double slack, double origin_reach)
{
    const std::vector<SceneIndex::Box>& boxes = index_.boxes();
    const std::size_t count = s.count;
    certifiable_.assign(count, 0);
    box_words_ = (boxes.size() + 63) / 64;
    const std::size_t words = std::size_t(cells_x_) * std::size_t(cells_y_) * box_words_;
    if (words > kMaxCellBoxWords)
        return;
    // Rounding of the walk's parameters stays far below this gap, in world
    // units, between a hit and the faces of its boxes.
    const double gap = kHitClearancePerLength * double(max_length_) + kHitClearanceFloor;
    for (std::size_t k = 0; k < count; ++k)
        certifiable_[k] = double(index_.path_clearance(k)) > s.margins[k] + gap;
    cell_boxes_.assign(words, 0);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const glm::dmat4 to_world(boxes[b].transfo);
        const DVec3 apex_local(glm::dmat4(boxes[b].inv_transfo) * glm::dvec4(apex_, 1.0));
        for (int face = 0; face < 6; ++face) {
            const int c0 = face / 2, c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3;
            const double side = face % 2 == 0 ? -1.0 : 1.0;
            // Outward rays also leave the root box by a face turned away
            // from the apex, which the walk tests with the caller's record.
            const bool by_exit = outward_ && b == 0 && side * apex_local[c0] < 1.0 - kApexOffFace;
            if (!by_exit && !(side * apex_local[c0] > 1.0 + kApexOffFace))
                continue; // the apex is not on the side of the face the rays come from
            DVec3 centre_local(0.0);
            centre_local[c0] = side;
            const DVec3 centre(to_world * glm::dvec4(centre_local, 1.0));
            const DVec3 e1(to_world[c1]), e2(to_world[c2]);
            const DVec3 normal = glm::normalize(glm::cross(e1, e2));
            const double height = std::fabs(glm::dot(apex_ - centre, normal));
            double farthest = 0.0;
            for (int corner = 0; corner < 4; ++corner)
                farthest = std::max(farthest, glm::length(centre + ((corner & 1) ? e1 : -e1) +
                                                              ((corner & 2) ? e2 : -e2) - apex_));
            const double cosine = height / farthest;
            if (!(cosine >= kMinFaceCosine))
                continue; // crossings too oblique for the rounding bound below
            // Outward rays start within origin_reach of the apex: the crossing
            // must lie well beyond Epsilon times the longest direction.
            if (outward_ && !(height - origin_reach > kFaceBeyondEpsilons * Node::Epsilon * double(max_length_)))
                continue;
            const double shift = line_tolerance_ * (1.0 + 1.0 / cosine);
            const double rounding =
                kFaceRoundingFloor + kFaceRoundingUlps * kRoundoff * (glm::length(apex_local) + 2.0) / cosine;
            const double k1 = shift / glm::length(e1) + rounding;
            const double k2 = shift / glm::length(e2) + rounding;
            if (!(k1 < 0.5 && k2 < 0.5))
                continue;
            const DVec3 corners[4] = {centre - (1.0 - k1) * e1 - (1.0 - k2) * e2,
                                      centre + (1.0 - k1) * e1 - (1.0 - k2) * e2,
                                      centre + (1.0 - k1) * e1 + (1.0 - k2) * e2,
                                      centre - (1.0 - k1) * e1 + (1.0 - k2) * e2};
            if (mark_face(corners, slack, int(b)) && by_exit)
                root_by_exit_ = true;
        }
    }
}

namespace {

// The chord of a convex polygon at height y: false when y misses it.
bool chord(const double (&x)[4], const double (&y)[4], double at, double& lo, double& hi)
{
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        if ((y[i] - at) * (y[j] - at) > 0.0)
            continue;
        if (y[i] == y[j]) {
            lo = std::min(lo, std::min(x[i], x[j]));
            hi = std::max(hi, std::max(x[i], x[j]));
            continue;
        }
        const double t = x[i] + (at - y[i]) * (x[j] - x[i]) / (y[j] - y[i]);
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    return lo <= hi;
}

} // namespace

// Marks `box` in every cell whose rectangle, widened by `slack`, lies inside
// the image of the face. The image of a convex face is convex, so over a
// row of cells its left edge is largest and its right edge smallest at one
// of the row's two borders.
bool RayPencil::mark_face(const glm::dvec3 corners[4], double slack, int box)
{
    const std::uint64_t bit = std::uint64_t(1) << (box % 64);
    bool marked = false;
    double x[4], y[4];
    for (int i = 0; i < 4; ++i) {
        const DVec3 d = corners[i] - apex_;
        const double along = glm::dot(d, w_);
        if (!(along > 0.0))
            return false;
        x[i] = (glm::dot(d, u_) / along - grid_x0_) * cells_per_unit_x_;
        y[i] = (glm::dot(d, v_) / along - grid_y0_) * cells_per_unit_y_;
    }
    const double slack_x = slack * cells_per_unit_x_, slack_y = slack * cells_per_unit_y_;
    const double y_low = std::min(std::min(y[0], y[1]), std::min(y[2], y[3]));
    const double y_high = std::max(std::max(y[0], y[1]), std::max(y[2], y[3]));
    const int first_row = std::max(0, int(std::ceil(y_low + slack_y)));
    const int last_row = std::min(cells_y_ - 1, int(std::floor(y_high - slack_y)) - 1);
    for (int row = first_row; row <= last_row; ++row) {
        double lo0, hi0, lo1, hi1;
        if (!chord(x, y, double(row) - slack_y, lo0, hi0) || !chord(x, y, double(row + 1) + slack_y, lo1, hi1))
            continue;
        const double left = std::max(lo0, lo1) + slack_x;
        const double right = std::min(hi0, hi1) - slack_x;
        const int first = std::max(0, int(std::ceil(left)));
        const int last = std::min(cells_x_ - 1, int(std::floor(right)) - 1);
        std::uint64_t* words =
            &cell_boxes_[std::size_t(row) * std::size_t(cells_x_) * box_words_ + std::size_t(box / 64)];
        for (int cx = first; cx <= last; ++cx) {
            words[std::size_t(cx) * box_words_] |= bit;
            marked = true;
        }
    }
    return marked;
}

bool RayPencil::certified(int prim, int cell, float a_start) const
{
    return certified_inline(prim, cell, a_start);
}

bool RayPencil::crosses_box(const Vec3& P, const Vec3& V, int box) const
{
    Query q;
    if (!member(P, V, q) || q.cell < 0 || cell_boxes_.empty() || box < 0 ||
        std::size_t(box) >= index_.boxes().size())
        return false;
    return cell_marks(q.cell, box);
}

// A point of the ray at distance r from the apex lies within the line's
// distance from the apex of one of the two senses of the direction, as seen
// from the apex; only the sense toward the scene can meet a primitive.
// In line: the library is built as position-independent code, where only
// an inline function is sure to be the one called, and so inlined.
inline bool RayPencil::member(const Vec3& P, const Vec3& V, Query& q) const
{
    const __m128 p = _mm_setr_ps(P.x, P.y, P.z, 0.0f);
    if (!usable_ || !member_lanes_hold(lanes_, p))
        return false;
    const PencilMemberRay r = member_lanes_ray(lanes_, p, V);
    if (!(r.length2 >= f_.min_length2 && r.length2 <= f_.max_length2))
        return false;
    if (!(r.offset2 <= f_.line_tolerance2 * r.length2))
        return false;
    if (!(r.along * r.along >= kMinRayAxisCosine2 * r.length2))
        return false;
    // Outward, the origin must lie ahead of the apex along the ray, so that
    // every point of the ray is seen in the sense of its direction.
    if (outward_ && !(r.along > 0.0f && glm::dot(f_.apex - P, V) <= 0.0f))
        return false;
    q.toward_apex = r.along < 0.0f;
    // Roots of sums of squares: never of a negative, so no call out for errno.
    q.apex_distance = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(r.apex_distance2)));
    if (!(q.apex_distance <= f_.max_origin_distance))
        return false;
    q.length = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(r.length2)));
    // Either sense has the same place on the grid.
    int column, row;
    if (!member_lanes_cell(lanes_, r, column, row)) {
        // The grid holds every primitive of an inward pencil, not of an outward one.
        q.cell = -1;
        return !outward_;
    }
    q.cell = row * cells_x_ + column;
    return true;
}

// A hit at parameter a lies within a |V| of the origin, so at most
// apex_distance + a |V| from the apex: entries beyond that cannot win.
template <bool InAvx2>
bool RayPencil::closest_in_cell(const Query& q, const Vec3& P, const Vec3& V, Inter& I) const
{
    SlabRay ray;
    ray.origin = P;
    ray.prepare_directions(V);
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    Inter best = I;
    int winner = -1;
    int winner_order = -1;
    float reach = closest_reach(q, best.a_min);
    const int count = cell_start_[std::size_t(q.cell) + 1] - cell_start_[std::size_t(q.cell)];
    const PencilEntryBlock* block = &blocks_[std::size_t(cell_block_[std::size_t(q.cell)])];
    constexpr int lanes = PencilEntryBlock::kLanes;
    // Four entries at a time, in list order up to the first beyond reach; a
    // record taken among them only narrows what the rest may beat, which
    // their own tests see, and brings the reach nearer.
    bool within_reach = true;
    for (int k0 = 0; within_reach && k0 < count; k0 += lanes, ++block) {
        const int used = PencilEntryBlock::used_lanes(count - k0);
        int candidates = block->met(ray, cull_limit(best.a_min)) & used;
        int beyond = block->beyond(reach) & used;
        while ((candidates | beyond) != 0) {
            const int l = __builtin_ctz(unsigned(candidates | beyond));
            if ((beyond >> l) & 1) {
                within_reach = false;
                break;
            }
            candidates &= candidates - 1;
            const SceneIndex::Prim& p = prims[std::size_t(block->prim[l])];
            if (closest_candidate<InAvx2>(p, P, V, best, winner_order)) {
                winner = block->prim[l];
                reach = closest_reach(q, best.a_min);
                beyond = block->beyond(reach) & used & ~((2 << l) - 1);
            }
        }
    }
    if (winner < 0)
        return true;
    if (!certified_inline(winner, q.cell, I.a_min) &&
        !index_.walk_enters_path(index_.scene_prim_box(std::size_t(winner)), P, V, I.a_min, best.a_min))
        return false;
    I = best;
    return true;
}

// member() and the cell's walk, for the entry points of each path below.
// A template, so in line: they are flattened, and the library's own
// functions are not inlined into them (position-independent code).
template <bool InAvx2>
bool RayPencil::closest_of_ray(const Vec3& P, const Vec3& V, Inter& I) const
{
    Query q;
    return member(P, V, q) && (q.cell < 0 || closest_in_cell<InAvx2>(q, P, V, I));
}

// Flattened: a call out to a shape test would save and restore the vector registers.
__attribute__((target("avx2"), flatten)) bool RayPencil::closest_hit_avx2(const Vec3& P, const Vec3& V,
                                                                         Inter& I) const
{
    return closest_of_ray<true>(P, V, I);
}

// Flattened so that the SSE2 path keeps the list walk in line.
__attribute__((flatten)) bool RayPencil::closest_hit_sse2(const Vec3& P, const Vec3& V, Inter& I) const
{
    return closest_of_ray<false>(P, V, I);
}

// The index's search last, as a tail call: nothing of the ray is kept across it.
__attribute__((target("avx2"), flatten)) void RayPencil::closest_hit_or_index_avx2(const Vec3& P, const Vec3& V,
                                                                                  Inter& I) const
{
    if (!closest_of_ray<true>(P, V, I))
        index_.closest_hit(P, V, I);
}

__attribute__((flatten)) void RayPencil::closest_hit_or_index_sse2(const Vec3& P, const Vec3& V, Inter& I) const
{
    if (!closest_of_ray<false>(P, V, I))
        index_.closest_hit(P, V, I);
}

namespace {

SlabRay slab_ray_of(const Vec3& P, const Vec3& L)
{
    SlabRay ray;
    ray.origin = P;
    ray.prepare_directions(L);
    return ray;
}

// A shadow ray's walk of its cell list a block at a time.
class ShadowWalkSse2
{
public:
    static constexpr int kBlocks = 1;

    ShadowWalkSse2(const Vec3& P, const Vec3& L) : ray_(slab_ray_of(P, L)), P_(P), L_(L) {}

    int beyond(const PencilEntryBlock* block, int, float reach) const { return block->beyond(reach); }
    int met(const PencilEntryBlock* block, int) const
    {
        return block->met(ray_, std::numeric_limits<float>::infinity());
    }
    bool crosses(const SceneIndex::Prim& p) const { return ::crosses(p, P_, L_); }

private:
    SlabRay ray_;
    const Vec3& P_;
    const Vec3& L_;
};

// The same two blocks at a time, and the ray's two ends in lanes once for
// all the candidates of its cell. Past the last block of a list, where
// `left` entries remain, the first block stands in for the second: its
// lanes there are not the list's, which the caller leaves aside.
class ShadowWalkAvx2
{
public:
    static constexpr int kBlocks = 2;

    __attribute__((target("avx2"))) ShadowWalkAvx2(const Vec3& P, const Vec3& L)
        : pair_(slab_ray_of(P, L)), ends_(P, L)
    {
    }

    __attribute__((target("avx2"))) int beyond(const PencilEntryBlock* block, int left, float reach) const
    {
        return PencilEntryPairAvx2::beyond(block[0], second(block, left), reach);
    }
    __attribute__((target("avx2"))) int met(const PencilEntryBlock* block, int left) const
    {
        return pair_.met(block[0], second(block, left), std::numeric_limits<float>::infinity());
    }
    __attribute__((target("avx2"))) bool crosses(const SceneIndex::Prim& p) const { return crosses_avx2(p, ends_); }

private:
    static const PencilEntryBlock& second(const PencilEntryBlock* block, int left)
    {
        return left > PencilEntryBlock::kLanes ? block[1] : block[0];
    }

    PencilEntryPairAvx2 pair_;
    RayEndsAvx2 ends_;
};

} // namespace

// Toward the apex, every point of the ray that can be in the scene lies
// between the origin and the apex, so entries beyond the origin's distance
// cannot occlude.
template <class Walk>
bool RayPencil::shadow_in_cell(const Query& q, const Vec3& P, const Vec3& L, const Walk& walk, float& sha) const
{
    const float reach = shadow_reach(q);
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    const int count = cell_start_[std::size_t(q.cell) + 1] - cell_start_[std::size_t(q.cell)];
    const PencilEntryBlock* block = &blocks_[std::size_t(cell_block_[std::size_t(q.cell)])];
    constexpr int lanes = Walk::kBlocks * PencilEntryBlock::kLanes;
    for (int k0 = 0; k0 < count; k0 += lanes, block += Walk::kBlocks) {
        const int left = count - k0;
        const int used = left >= lanes ? (1 << lanes) - 1 : (1 << left) - 1;
        const int beyond = walk.beyond(block, left, reach) & used;
        // The lanes before the first beyond reach, in list order.
        const int before = beyond == 0 ? used : (1 << __builtin_ctz(unsigned(beyond))) - 1;
        for (int met = walk.met(block, left) & before; met != 0; met &= met - 1) {
            const int l = __builtin_ctz(unsigned(met));
            const int prim = block[l / PencilEntryBlock::kLanes].prim[l % PencilEntryBlock::kLanes];
            const SceneIndex::Prim& p = prims[std::size_t(prim)];
            if (!walk.crosses(p))
                continue;
            if (!shadow_walk_reaches(unmarked_box(prim, q.cell), index_.scene_prim_box(std::size_t(prim)), P, L))
                return false;
            sha = 1.0f;
            return true;
        }
        if (beyond != 0)
            return true;
    }
    return true;
}

// As closest_of_ray; sha comes in as 0, the value of a ray whose cell is off the grid.
template <class Walk>
bool RayPencil::shadow_of_ray(const Vec3& P, const Vec3& L, float& sha) const
{
    Query q;
    return member(P, L, q) && (q.cell < 0 || shadow_in_cell(q, P, L, Walk(P, L), sha));
}

__attribute__((target("avx2"), flatten)) bool RayPencil::shadow_avx2(const Vec3& P, const Vec3& L, float& sha) const
{
    sha = 0.0f;
    return shadow_of_ray<ShadowWalkAvx2>(P, L, sha);
}

// Flattened as closest_hit_sse2.
__attribute__((flatten)) bool RayPencil::shadow_sse2(const Vec3& P, const Vec3& L, float& sha) const
{
    sha = 0.0f;
    return shadow_of_ray<ShadowWalkSse2>(P, L, sha);
}

// Only the checks and the calls: the walks' register saves stay on their own paths.
bool RayPencil::shadow(const Vec3& P, const Vec3& L, float& sha) const
{
    if (!index_.shadows_by_opaque_occluders())
        return false;
    return kSimdUsesAvx2 ? shadow_avx2(P, L, sha) : shadow_sse2(P, L, sha);
}

// As closest_hit_or_index_avx2.
__attribute__((target("avx2"), flatten)) float RayPencil::shadow_or_index_avx2(const Vec3& P, const Vec3& L) const
{
    float sha = 0.0f;
    return shadow_of_ray<ShadowWalkAvx2>(P, L, sha) ? sha : index_.shadow(P, L);
}

__attribute__((flatten)) float RayPencil::shadow_or_index_sse2(const Vec3& P, const Vec3& L) const
{
    float sha = 0.0f;
    return shadow_of_ray<ShadowWalkSse2>(P, L, sha) ? sha : index_.shadow(P, L);
}

// The making, step by step: the survey and the cells of the primitives by
// ranges of them (the sort by distance, of each half of them, and the
// crossed boxes beside the cells), then the entries by ranges of that
// order, merged from the halves, counted and listed cell by cell where each
// range's own count puts them, so the lists are those of one thread, and
// last the blocks by ranges of cells.
RayPencil::Making::Making(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
                          float max_length, const View* view)
    : owned_(new RayPencil(index, apex, origins, min_length, max_length, view != nullptr)), pencil_(*owned_)
{
    start(view);
}

RayPencil::Making::Making(RayPencil& pencil, const View* view) : pencil_(pencil)
{
    start(view);
}

RayPencil::Making::~Making()
{
    keep_for_reuse(std::move(survey_));
}

namespace {

// Spare surveys: as many as the pools that make pencils at once use; spare
// blocks for as many images' pencils.
constexpr std::size_t kSpareSurveys = 4;
constexpr std::size_t kSpareBlocks = 12;

} // namespace

std::mutex& RayPencil::Making::spare_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::unique_ptr<RayPencil::Survey>>& RayPencil::Making::spare_surveys()
{
    static std::vector<std::unique_ptr<Survey>> spare;
    return spare;
}

std::unique_ptr<RayPencil::Survey> RayPencil::Making::reused_survey()
{
    {
        const std::lock_guard<std::mutex> lock(spare_mutex());
        std::vector<std::unique_ptr<Survey>>& spare = spare_surveys();
        if (!spare.empty()) {
            std::unique_ptr<Survey> s = std::move(spare.back());
            spare.pop_back();
            return s;
        }
    }
    return std::make_unique<Survey>();
}

std::vector<RayPencil::Making::SpareBlocks>& RayPencil::Making::spare_blocks()
{
    static std::vector<SpareBlocks> spare;
    return spare;
}

RayPencil::~RayPencil()
{
    if (blocks_ == nullptr)
        return;
    // The next pencils' blocks, so that their pages are not fresh each time;
    // the largest are kept.
    const std::lock_guard<std::mutex> lock(Making::spare_mutex());
    std::vector<Making::SpareBlocks>& spare = Making::spare_blocks();
    spare.push_back(Making::SpareBlocks{std::move(blocks_), std::move(covers_), block_capacity_});
    std::sort(spare.begin(), spare.end(), [](const Making::SpareBlocks& a, const Making::SpareBlocks& b) {
        return a.capacity > b.capacity;
    });
    if (spare.size() > kSpareBlocks)
        spare.pop_back();
}

void RayPencil::Making::keep_for_reuse(std::unique_ptr<Survey> s)
{
    if (s == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(spare_mutex());
    std::vector<std::unique_ptr<Survey>>& spare = spare_surveys();
    if (spare.size() < kSpareSurveys)
        spare.push_back(std::move(s));
}

void RayPencil::Making::start(const View* view)
{
    if (view != nullptr) {
        has_view_ = true;
        view_ = *view;
    }
    try {
        if (!pencil_.prepare(view, frame_margin_, quadric_margin_, origin_reach_))
            return;
        const std::size_t count = pencil_.index_.scene_items().size();
        ranges_ = int(std::min<std::size_t>(kMaxRanges, std::max<std::size_t>(1, count / kPrimitivesPerRange)));
        survey_ = reused_survey();
        survey_->fit(count);
        parts_.resize(std::size_t(ranges_));
        step_ = Step::survey;
    } catch (const std::bad_alloc&) {
        step_ = Step::over;
    }
}

int RayPencil::Making::slices() const
{
    switch (step_) {
    case Step::survey: return ranges_;
    case Step::cells: return ranges_ + 3; // the sort's halves and the crossed boxes beside
    case Step::count: return ranges_;
    case Step::list: return ranges_;
    case Step::pack: return ranges_;
    case Step::over: break;
    }
    return 0;
}

void RayPencil::Making::run_slice(int k, const std::atomic<bool>* abandon)
{
    if (failed_.load(std::memory_order_relaxed) || (abandon != nullptr && abandon->load(std::memory_order_relaxed))) {
        failed_.store(true, std::memory_order_relaxed);
        return;
    }
    try {
        run(k, abandon);
    } catch (const std::bad_alloc&) {
        failed_.store(true, std::memory_order_relaxed);
    }
}

void RayPencil::Making::run(int k, const std::atomic<bool>* abandon)
{
    Survey& s = *survey_;
    const std::size_t count = s.count;
    switch (step_) {
    case Step::survey:
        if (!pencil_.survey_primitives(frame_margin_, quadric_margin_, s, parts_[std::size_t(k)],
                                       range_start(count, ranges_, k), range_start(count, ranges_, k + 1), abandon))
            failed_.store(true, std::memory_order_relaxed);
        break;
    case Step::cells:
        if (k < 2)
            by_distance(s.distances.get(), range_start(count, 2, k), range_start(count, 2, k + 1), s.keyed.get(),
                        s.keyed_next.get(), s.halves.get());
        else if (k == 2)
            pencil_.mark_crossed_boxes(s, slack_, origin_reach_);
        else
            pencil_.cell_rects(s, slack_, range_start(count, ranges_, k - 3), range_start(count, ranges_, k - 2));
        break;
    case Step::count: {
        const std::size_t half = range_start(count, 2, 1);
        merged_range(s.halves.get(), half, s.halves.get() + half, count - half, range_start(count, ranges_, k),
                     range_start(count, ranges_, k + 1), s.rects.get(), s.order.get(), s.ranked_rects.get());
        count_entries(k);
        break;
    }
    case Step::list: list_entries(k); break;
    case Step::pack: pack_cells(k); break;
    case Step::over: break;
    }
}

void RayPencil::Making::close_step(const std::atomic<bool>* abandon)
{
    if (failed_.load(std::memory_order_relaxed) || (abandon != nullptr && abandon->load(std::memory_order_relaxed))) {
        stop();
        return;
    }
    try {
        close(abandon);
    } catch (const std::bad_alloc&) {
        stop();
    }
}

void RayPencil::Making::close(const std::atomic<bool>*)
{
    RayPencil& p = pencil_;
    Survey& s = *survey_;
    switch (step_) {
    case Step::survey:
        for (const SurveyPart& part : parts_) {
            s.nearest = std::min(s.nearest, part.nearest);
            if (!p.outward_)
                s.grid.include(part.grid);
        }
        if (!(s.nearest > 4.0 * p.line_tolerance_) || !p.set_grid(has_view_ ? &view_ : nullptr, s, slack_))
            stop();
        else
            step_ = Step::cells;
        break;
    case Step::cells:
        s.cursors.fit(std::size_t(ranges_) * std::size_t(p.cells_x_) * std::size_t(p.cells_y_));
        step_ = Step::count;
        break;
    case Step::count:
        open_blocks();
        step_ = Step::list;
        break;
    case Step::list: step_ = Step::pack; break;
    case Step::pack:
        p.set_query_frame();
        p.usable_ = true;
        stop();
        break;
    case Step::over: break;
    }
}

std::unique_ptr<RayPencil> RayPencil::Making::take()
{
    if (step_ != Step::over || owned_ == nullptr || !owned_->usable())
        return nullptr;
    return std::move(owned_);
}

// How many entries range k of the order puts in each cell.
void RayPencil::Making::count_entries(int k)
{
    const RayPencil& p = pencil_;
    Survey& s = *survey_;
    const std::size_t cells = std::size_t(p.cells_x_) * std::size_t(p.cells_y_);
    int* counts = &s.cursors[std::size_t(k) * cells];
    std::fill(counts, counts + cells, 0);
    const std::size_t end = range_start(s.count, ranges_, k + 1);
    for (std::size_t i = range_start(s.count, ranges_, k); i < end; ++i) {
        const PencilCellRect& r = s.ranked_rects[i];
        for (int cy = r.y0; cy <= r.y1; ++cy) {
            int* row = &counts[std::size_t(cy) * std::size_t(p.cells_x_)];
            for (int cx = r.x0; cx <= r.x1; ++cx)
                ++row[cx];
        }
    }
}

// Where each cell's list and its blocks start, and where each range writes
// in each cell: after the ranges before it.
void RayPencil::Making::open_blocks()
{
    RayPencil& p = pencil_;
    const std::size_t cells = std::size_t(p.cells_x_) * std::size_t(p.cells_y_);
    constexpr int lanes = PencilEntryBlock::kLanes;
    p.covered_ = has_view_ && view_.covers;
    p.cell_start_.assign(cells + 1, 0);
    p.cell_block_.assign(cells, 0);
    int entries = 0, blocks = 0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        p.cell_start_[cell] = entries;
        p.cell_block_[cell] = blocks;
        const int first = entries;
        for (int k = 0; k < ranges_; ++k) {
            int& cursor = survey_->cursors[std::size_t(k) * cells + cell];
            const int n = cursor;
            cursor = entries;
            entries += n;
        }
        blocks += (entries - first + lanes - 1) / lanes;
    }
    p.cell_start_[cells] = entries;
    survey_->listed.fit(std::size_t(entries));
    if (p.covered_)
        survey_->listed_covers.fit(std::size_t(entries));
    const std::size_t needed = std::size_t(blocks);
    {
        const std::lock_guard<std::mutex> lock(spare_mutex());
        std::vector<SpareBlocks>& spare = spare_blocks();
        // The smallest that holds them: the spare go from the largest down.
        for (std::size_t k = spare.size(); k-- > 0;)
            if (spare[k].capacity >= needed) {
                p.blocks_ = std::move(spare[k].blocks);
                p.covers_ = std::move(spare[k].covers);
                p.block_capacity_ = spare[k].capacity;
                spare.erase(spare.begin() + std::ptrdiff_t(k));
                break;
            }
    }
    if (p.blocks_ == nullptr) {
        p.blocks_.reset(new PencilEntryBlock[needed]);
        // Beside the blocks even when unused: pages never written cost nothing.
        p.covers_.reset(new std::uint16_t[needed * std::size_t(lanes)]);
        p.block_capacity_ = needed;
    }
}

// Range k of the order into its places in the lists, nearest first, as
// primitive numbers: four bytes written where the packing would write a
// block's lane.
void RayPencil::Making::list_entries(int k)
{
    const RayPencil& p = pencil_;
    Survey& s = *survey_;
    const std::size_t cells = std::size_t(p.cells_x_) * std::size_t(p.cells_y_);
    int* cursors = &s.cursors[std::size_t(k) * cells];
    int* listed = s.listed.get();
    const std::size_t begin = range_start(s.count, ranges_, k), end = range_start(s.count, ranges_, k + 1);
    if (!p.covered_) {
        for (std::size_t i = begin; i < end; ++i) {
            const int prim = s.order[i];
            const PencilCellRect& r = s.ranked_rects[i];
            for (int cy = r.y0; cy <= r.y1; ++cy) {
                int* row = &cursors[std::size_t(cy) * std::size_t(p.cells_x_)];
                for (int cx = r.x0; cx <= r.x1; ++cx)
                    listed[row[cx]++] = prim;
            }
        }
        return;
    }
    // The covers beside, where the rect is still at hand: cover_in's, its
    // rows' bits once a row, its columns' by the first, inner and last cells.
    std::uint16_t* covers = s.listed_covers.get();
    constexpr unsigned all = (1u << kCoverSteps) - 1;
    for (std::size_t i = begin; i < end; ++i) {
        const int prim = s.order[i];
        const PencilCellRect& r = s.ranked_rects[i];
        if (r.x0 > r.x1)
            continue;
        const unsigned first_columns = r.edge_covers[0] & r.edge_or_all(r.x0 == r.x1, 1);
        for (int cy = r.y0; cy <= r.y1; ++cy) {
            int* row = &cursors[std::size_t(cy) * std::size_t(p.cells_x_)];
            const unsigned rows = (r.edge_or_all(cy == r.y0, 2) & r.edge_or_all(cy == r.y1, 3)) << kCoverSteps;
            int e = row[r.x0]++;
            listed[e] = prim;
            covers[e] = std::uint16_t(rows | first_columns);
            for (int cx = r.x0 + 1; cx < r.x1; ++cx) {
                e = row[cx]++;
                listed[e] = prim;
                covers[e] = std::uint16_t(rows | all);
            }
            if (r.x1 > r.x0) {
                e = row[r.x1]++;
                listed[e] = prim;
                covers[e] = std::uint16_t(rows | r.edge_covers[1]);
            }
        }
    }
}

// The first cell of range k of the packing: the ranges share the entries
// evenly rather than the cells, since the lists crowd where the scene is
// and a range of crowded cells would hold up the pencil's end.
std::size_t RayPencil::Making::pack_range_start(int k) const
{
    const std::vector<int>& starts = pencil_.cell_start_;
    const std::size_t cells = starts.size() - 1;
    if (k >= ranges_)
        return cells;
    const int entries = int(range_start(std::size_t(starts.back()), ranges_, k));
    return std::size_t(std::lower_bound(starts.begin(), starts.end() - 1, entries) - starts.begin());
}

// Cells of range k packed into their blocks in order, which costs far less
// than scattering the blocks; the lanes after a list's last entry are cleared.
void RayPencil::Making::pack_cells(int k)
{
    RayPencil& p = pencil_;
    const Survey& s = *survey_;
    const std::size_t first = pack_range_start(k), end = pack_range_start(k + 1);
    const int last_entry = p.cell_start_[end];
    const bool avx2 = simd_uses_avx2();
    for (std::size_t cell = first; cell < end; ++cell) {
        const std::size_t first_block = std::size_t(p.cell_block_[cell]);
        PencilEntryBlock* block = &p.blocks_[first_block];
        const std::uint16_t* listed_covers = p.covered_ ? s.listed_covers.get() : nullptr;
        std::uint16_t* covers = p.covered_ ? &p.covers_[first_block * std::size_t(PencilEntryBlock::kLanes)] : nullptr;
        const int start = p.cell_start_[cell], stop = p.cell_start_[cell + 1];
        if (avx2)
            pack_pencil_cell_avx2(s.listings.get(), s.listed.get(), start, stop, last_entry, block, listed_covers,
                                  covers);
        else
            pack_pencil_cell(s.listings.get(), s.listed.get(), start, stop, last_entry, block, listed_covers, covers);
    }
}
