#include "Solvane/index/ray_pencil.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <emmintrin.h>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/rounding.h"
#include "Solvane/index/scene_index.h"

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
    lo = std::min((cu - ru) / near_w, (cu - ru) / far_w);
    hi = std::max((cu + ru) / near_w, (cu + ru) / far_w);
}

struct Footprint
{
    double x0, x1, y0, y1;
};

// Outward pencils list a primitive seen too far off the axis in every cell.
constexpr double kMinOutwardAxisCosine = 0.2;

// Positions ordered by distance, ties by position: a stable radix sort of
// the float bits, which order non-negative floats as integers do.
std::vector<int> by_distance(const std::vector<float>& distances)
{
    const std::size_t count = distances.size();
    std::vector<std::uint32_t> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float d = distances[i] > 0.0f ? distances[i] : 0.0f;
        std::memcpy(&keys[i], &d, sizeof d);
    }
    std::vector<int> order(count), next(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = int(i);
    constexpr int kDigitBits = 11;
    constexpr std::uint32_t kDigits = 1u << kDigitBits;
    for (int shift = 0; shift < 32; shift += kDigitBits) {
        std::vector<int> start(kDigits + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
            ++start[((keys[i] >> shift) & (kDigits - 1)) + 1];
        for (std::uint32_t d = 1; d <= kDigits; ++d)
            start[d] += start[d - 1];
        for (const int i : order)
            next[std::size_t(start[(keys[std::size_t(i)] >> shift) & (kDigits - 1)]++)] = i;
        order.swap(next);
    }
    return order;
}

} // namespace

// What the constructor learns of each primitive as the apex sees it.
namespace {

// A rectangle of grid coordinates, grown to hold footprints.
struct GridRect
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
};

} // namespace

struct RayPencil::Survey
{
    // Outward, a primitive behind the apex is never listed, one seen too far
    // off the axis is listed everywhere.
    enum class Seen : char { within, behind, everywhere };
    std::vector<Footprint> footprints;
    std::vector<float> distances; // from the apex, rounded down
    std::vector<double> margins;  // by which the bounds were inflated
    std::vector<Seen> seen;
    double nearest = std::numeric_limits<double>::infinity();
    GridRect grid; // the footprints (inward) or the view (outward)
};

RayPencil::RayPencil(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
                     float max_length, const View* view, const std::atomic<bool>* abandon)
    : index_(index), apex_(dvec(apex)), origins_(origins), outward_(view != nullptr), min_length_(min_length),
      max_length_(max_length)
{
    const WorldBounds& scene = index_.scene_bounds();
    if (index_.scene_items().empty() ||
        !(origins.lo.x <= origins.hi.x && origins.lo.y <= origins.hi.y && origins.lo.z <= origins.hi.z))
        return;
    if (!std::isfinite(apex.x) || !std::isfinite(apex.y) || !std::isfinite(apex.z))
        return;

    // The margins of the index's slab tests for the roundest ray that may
    // belong, doubled: a hit the primitive reports lies within them.
    float frame_margin = 0.0f, quadric_margin = 0.0f;
    if (!(max_length >= min_length) || !(double(max_length) * max_length <= kMaxLength2) ||
        !index_.margins_for(round_up(farthest_corner_length(origins)), min_length, frame_margin, quadric_margin))
        return;

    const DVec3 centre = 0.5 * (dvec(scene.lo) + dvec(scene.hi));
    const DVec3 axis = view != nullptr ? dvec(view->axis) : centre - apex_;
    if (!set_frame(axis, view != nullptr ? dvec(view->right) : DVec3(0.0)))
        return;

    line_tolerance_ =
        kLineTolerance * (glm::length(centre - apex_) + 0.5 * glm::length(dvec(scene.hi) - dvec(scene.lo)));
    double origin_reach =
        glm::length(glm::max(glm::abs(dvec(origins.lo) - apex_), glm::abs(dvec(origins.hi) - apex_)));
    if (view != nullptr && view->origin_reach > 0.0f && double(view->origin_reach) < origin_reach)
        origin_reach = double(view->origin_reach);
    max_origin_distance_ = origin_reach;
    // The queries test half the tolerance in float: their error, from the
    // apex's and the origin's lengths, must fit in the other half.
    if (!(0.5 * line_tolerance_ >= 16.0 * kRoundoff * (origin_reach + glm::length(apex_))))
        return;

    auto abandoned = [abandon] { return abandon != nullptr && abandon->load(std::memory_order_relaxed); };
    Survey survey;
    if (!survey_primitives(frame_margin, quadric_margin, survey, abandon) ||
        !(survey.nearest > 4.0 * line_tolerance_) || abandoned())
        return;
    double slack = 0.0;
    if (!set_grid(view, survey, slack))
        return;
    const std::vector<int> rects = cell_rects(survey, slack);
    if (abandoned())
        return;
    place(rects, survey.distances);
    if (abandoned())
        return;
    mark_crossed_boxes(survey, slack, origin_reach);
    if (abandoned())
        return;
    set_query_frame();
    usable_ = true;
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

// Inflates each primitive's bounds by the margins and finds where the apex
// sees them. False when an inward pencil's apex sees one off its cone.
bool RayPencil::survey_primitives(float frame_margin, float quadric_margin, Survey& s,
                                  const std::atomic<bool>* abandon)
{
    constexpr std::size_t kBetweenLooks = 1024;
    const std::vector<PrimBvhItem>& items = index_.scene_items();
    const std::size_t count = items.size();
    const DVec3 abs_u = glm::abs(u_), abs_v = glm::abs(v_), abs_w = glm::abs(w_);
    bounds_.resize(count);
    s.footprints.resize(count);
    s.distances.resize(count);
    s.margins.resize(count);
    s.seen.assign(count, Survey::Seen::within);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kBetweenLooks == 0 && abandon != nullptr && abandon->load(std::memory_order_relaxed))
            return false;
        const WorldBounds& b = items[i].bounds;
        const MarginWeights& weights = items[i].weights;
        double dist2 = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double d =
                std::max(std::fabs(double(b.hi[c]) - origins_.lo[c]), std::fabs(origins_.hi[c] - double(b.lo[c])));
            dist2 += d * d;
        }
        const double margin =
            2.0 * (double(frame_margin) * weights.frame + double(quadric_margin) * weights.quadric * dist2);
        s.margins[i] = margin;
        WorldBounds& inflated = bounds_[i];
        for (int c = 0; c < 3; ++c) {
            inflated.lo[c] = round_down(double(b.lo[c]) - margin);
            inflated.hi[c] = round_up(double(b.hi[c]) + margin);
        }
        const DVec3 lo = dvec(inflated.lo), hi = dvec(inflated.hi);
        const double distance = distance_to(apex_, inflated);
        s.nearest = std::min(s.nearest, distance);
        s.distances[i] = round_down(distance);

        const DVec3 c = 0.5 * (lo + hi) - apex_;
        const DVec3 h = 0.5 * (hi - lo);
        const double cw = glm::dot(c, w_), rw = glm::dot(h, abs_w);
        const double near_w = cw - rw, far_w = cw + rw;
        const double farthest = glm::length(glm::max(glm::abs(lo - apex_), glm::abs(hi - apex_)));
        if (outward_) {
            if (!(far_w > 0.0)) {
                s.seen[i] = Survey::Seen::behind;
                continue;
            }
            if (!(near_w > kMinOutwardAxisCosine * farthest)) {
                s.seen[i] = Survey::Seen::everywhere;
                continue;
            }
        } else if (!(near_w > kMinAxisCosine * farthest)) {
            return false; // the apex sees this box too far off the axis, or is inside it
        }
        Footprint& f = s.footprints[i];
        image_interval(glm::dot(c, u_), glm::dot(h, abs_u), near_w, far_w, f.x0, f.x1);
        image_interval(glm::dot(c, v_), glm::dot(h, abs_v), near_w, far_w, f.y0, f.y1);
        if (!outward_)
            s.grid.include(f.x0, f.x1, f.y0, f.y1);
    }
    return true;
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
        GridRect corners;
        for (const Vec3& corner : view->corners) {
            const DVec3 d = dvec(corner);
            const double along = glm::dot(d, w_);
            if (!(along > 0.0))
                return false;
            const double x = glm::dot(d, u_) / along, y = glm::dot(d, v_) / along;
            corners.include(x, x, y, y);
        }
        // A little wider than the view, so that rays at its border belong.
        const double border = 0.01 * std::max(corners.x1 - corners.x0, corners.y1 - corners.y0);
        s.grid = GridRect{};
        s.grid.include(corners.x0 - border, corners.x1 + border, corners.y0 - border, corners.y1 + border);
        cells_x = view->cells_x;
        cells_y = view->cells_y;
    }
    const double turn = 1.01 * std::asin(line_tolerance_ / s.nearest);
    GridRect& g = s.grid;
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
        const double cells = kCellsPerPrimitive * double(s.distances.size());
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

// The cells of each primitive as x0, x1, y0, y1; x0 > x1 when none.
std::vector<int> RayPencil::cell_rects(const Survey& s, double slack) const
{
    auto cell_of = [](double t, double start, double per_unit, int cells) {
        const double c = std::floor((t - start) * per_unit);
        return int(std::min(double(cells - 1), std::max(0.0, c)));
    };
    const std::size_t count = s.distances.size();
    std::vector<int> rects(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        int* r = &rects[i * 4];
        const Footprint& f = s.footprints[i];
        r[0] = 0;
        r[1] = cells_x_ - 1;
        r[2] = 0;
        r[3] = cells_y_ - 1;
        if (s.seen[i] == Survey::Seen::everywhere)
            continue;
        const GridRect& g = s.grid;
        const bool outside = f.x1 + slack < g.x0 || f.x0 - slack > g.x1 || f.y1 + slack < g.y0 || f.y0 - slack > g.y1;
        if (s.seen[i] == Survey::Seen::behind || outside) {
            r[0] = 1;
            r[1] = 0;
            continue;
        }
        r[0] = cell_of(f.x0 - slack, g.x0, cells_per_unit_x_, cells_x_);
        r[1] = cell_of(f.x1 + slack, g.x0, cells_per_unit_x_, cells_x_);
        r[2] = cell_of(f.y0 - slack, g.y0, cells_per_unit_y_, cells_y_);
        r[3] = cell_of(f.y1 + slack, g.y0, cells_per_unit_y_, cells_y_);
    }
    return rects;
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
    const std::size_t count = s.distances.size();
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
    if (cell_boxes_.empty() || !certifiable_[std::size_t(prim)])
        return false;
    if (root_by_exit_ && !(a_start == FLT_MAX))
        return false; // the exit is only known to come before the largest record
    for (int box = index_.scene_prim_box(std::size_t(prim)); box >= 0;
         box = index_.boxes()[std::size_t(box)].parent)
        if (!cell_marks(cell, box))
            return false;
    return true;
}

bool RayPencil::crosses_box(const Vec3& P, const Vec3& V, int box) const
{
    Query q;
    if (!member(P, V, q) || q.cell < 0 || cell_boxes_.empty() || box < 0 ||
        std::size_t(box) >= index_.boxes().size())
        return false;
    return cell_marks(q.cell, box);
}

// Fills the cells nearest first: the primitives are placed in order of
// their distance from the apex, ties by position.
void RayPencil::place(const std::vector<int>& rects, const std::vector<float>& distances)
{
    const std::vector<int> order = by_distance(distances);
    const std::size_t count = distances.size();
    cell_start_.assign(std::size_t(cells_x_) * std::size_t(cells_y_) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const int* r = &rects[i * 4];
        for (int cy = r[2]; cy <= r[3]; ++cy)
            for (int cx = r[0]; cx <= r[1]; ++cx)
                ++cell_start_[std::size_t(cy) * std::size_t(cells_x_) + std::size_t(cx) + 1];
    }
    for (std::size_t k = 1; k < cell_start_.size(); ++k)
        cell_start_[k] += cell_start_[k - 1];
    // The lists first as primitive numbers, then packed cell by cell: the
    // blocks are written once and in order, which costs far less than
    // scattering them.
    std::vector<int> listed(std::size_t(cell_start_.back()));
    std::vector<int> cursor(cell_start_.begin(), cell_start_.end() - 1);
    for (const int prim : order) {
        const int* r = &rects[std::size_t(prim) * 4];
        for (int cy = r[2]; cy <= r[3]; ++cy) {
            int* row = &cursor[std::size_t(cy) * std::size_t(cells_x_)];
            for (int cx = r[0]; cx <= r[1]; ++cx)
                listed[std::size_t(row[cx]++)] = prim;
        }
    }
    constexpr int lanes = PencilEntryBlock::kLanes;
    const std::size_t cells = cell_start_.size() - 1;
    cell_block_.resize(cells);
    blocks_.clear();
    blocks_.reserve(listed.size() / lanes + cells);
    for (std::size_t k = 0; k < cells; ++k) {
        cell_block_[k] = int(blocks_.size());
        for (int e0 = cell_start_[k]; e0 < cell_start_[k + 1]; e0 += lanes) {
            PencilEntryBlock& block = blocks_.emplace_back();
            for (int l = 0; l < lanes && e0 + l < cell_start_[k + 1]; ++l) {
                const int prim = listed[std::size_t(e0 + l)];
                block.set(l, prim, distances[std::size_t(prim)], bounds_[std::size_t(prim)]);
            }
        }
    }
}

// A point of the ray at distance r from the apex lies within the line's
// distance from the apex of one of the two senses of the direction, as seen
// from the apex; only the sense toward the scene can meet a primitive.
bool RayPencil::member(const Vec3& P, const Vec3& V, Query& q) const
{
    if (!usable_)
        return false;
    for (int c = 0; c < 3; ++c)
        if (!(P[c] >= origins_.lo[c] && P[c] <= origins_.hi[c]))
            return false;
    const float length2 = glm::dot(V, V);
    if (!(length2 >= f_.min_length2 && length2 <= f_.max_length2))
        return false;
    const Vec3 to_apex = f_.apex - P;
    const Vec3 offset = glm::cross(to_apex, V);
    if (!(glm::dot(offset, offset) <= f_.line_tolerance2 * length2))
        return false;
    const float along = glm::dot(V, f_.w);
    if (!(along * along >= kMinRayAxisCosine2 * length2))
        return false;
    // Outward, the origin must lie ahead of the apex along the ray, so that
    // every point of the ray is seen in the sense of its direction.
    if (outward_ && !(along > 0.0f && glm::dot(to_apex, V) <= 0.0f))
        return false;
    q.toward_apex = along < 0.0f;
    q.apex_distance = std::sqrt(glm::dot(to_apex, to_apex));
    if (!(q.apex_distance <= f_.max_origin_distance))
        return false;
    q.length = std::sqrt(length2);
    // Either sense has the same place on the grid.
    const float inverse = 1.0f / along;
    const float x = (glm::dot(V, f_.u) * inverse - f_.x0) * f_.cells_per_unit_x;
    const float y = (glm::dot(V, f_.v) * inverse - f_.y0) * f_.cells_per_unit_y;
    if (!(x >= 0.0f && x < f_.cells_x && y >= 0.0f && y < f_.cells_y)) {
        // The grid holds every primitive of an inward pencil, not of an outward one.
        q.cell = -1;
        return !outward_;
    }
    q.cell = int(y) * cells_x_ + int(x);
    return true;
}


// A hit at parameter a lies within a |V| of the origin, so at most
// apex_distance + a |V| from the apex: entries beyond that cannot win.
bool RayPencil::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    Query q;
    return member(P, V, q) && closest_of_member(q, P, V, I);
}

bool RayPencil::closest_of_member(const Query& q, const Vec3& P, const Vec3& V, Inter& I) const
{
    if (q.cell < 0)
        return true;
    SlabRay ray;
    ray.origin = P;
    ray.prepare_directions(V);
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    Inter best = I;
    int winner = -1;
    int winner_order = -1;
    float reach = (q.apex_distance + best.a_min * q.length) * kDistanceGrowth;
    const int count = cell_start_[std::size_t(q.cell) + 1] - cell_start_[std::size_t(q.cell)];
    const PencilEntryBlock* block = &blocks_[std::size_t(cell_block_[std::size_t(q.cell)])];
    constexpr int lanes = PencilEntryBlock::kLanes;
    // Four entries at a time; a record taken among them only narrows what
    // the rest may beat, which their own tests see.
    bool within_reach = true;
    for (int k0 = 0; within_reach && k0 < count; k0 += lanes, ++block) {
        const int met = block->met(ray, cull_limit(best.a_min));
        for (int l = 0; l < lanes && k0 + l < count; ++l) {
            if (block->apex_distance[l] > reach) {
                within_reach = false;
                break;
            }
            if ((met & (1 << l)) == 0)
                continue;
            const SceneIndex::Prim& p = prims[std::size_t(block->prim[l])];
            if (closest_candidate(p, P, V, best, winner_order)) {
                winner = block->prim[l];
                reach = (q.apex_distance + best.a_min * q.length) * kDistanceGrowth;
            }
        }
    }
    if (winner < 0)
        return true;
    if (!certified(winner, q.cell, I.a_min) &&
        !index_.walk_enters_path(index_.scene_prim_box(std::size_t(winner)), P, V, I.a_min, best.a_min))
        return false;
    I = best;
    return true;
}

// Toward the apex, every point of the ray that can be in the scene lies
// between the origin and the apex, so entries beyond the origin's distance
// cannot occlude.
bool RayPencil::shadow(const Vec3& P, const Vec3& L, float& sha) const
{
    if (!index_.shadows_by_opaque_occluders())
        return false;
    Query q;
    if (!member(P, L, q))
        return false;
    sha = 0.0f;
    if (q.cell < 0)
        return true;
    SlabRay ray;
    ray.origin = P;
    ray.prepare_directions(L);
    const float reach = shadow_reach(q);
    const float unlimited = std::numeric_limits<float>::infinity();
    const std::vector<SceneIndex::Prim>& prims = index_.scene_prims();
    const int count = cell_start_[std::size_t(q.cell) + 1] - cell_start_[std::size_t(q.cell)];
    const PencilEntryBlock* block = &blocks_[std::size_t(cell_block_[std::size_t(q.cell)])];
    constexpr int lanes = PencilEntryBlock::kLanes;
    for (int k0 = 0; k0 < count; k0 += lanes, ++block) {
        const int met = block->met(ray, unlimited);
        for (int l = 0; l < lanes && k0 + l < count; ++l) {
            if (block->apex_distance[l] > reach)
                return true;
            if ((met & (1 << l)) == 0)
                continue;
            const int prim = block->prim[l];
            const SceneIndex::Prim& p = prims[std::size_t(prim)];
            if (!crosses(p, P, L))
                continue;
            if (!certified(prim, q.cell, FLT_MAX) && !index_.walk_enters_path_any(index_.scene_prim_box(std::size_t(prim)), P, L))
                return false;
            sha = 1.0f;
            return true;
        }
    }
    return true;
}
