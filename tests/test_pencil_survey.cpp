// The AVX2 survey of a pencil's making against the scalar one: every output
// the same bit for bit, over the primitives of real scenes seen from
// cameras and lights, and over boxes placed where the survey's decisions
// turn: behind the apex and around it, at the cosine limits of outward and
// inward pencils, huge, tiny, empty, flat and not a number. And the same
// for the cells of the footprints, real ones and ones on the grid's
// borders, on cell boundaries, off the grid and not numbers, with the
// parts of their edge cells that they cover; and for the packing of lists
// of every length into blocks, with the entries' covers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Solvane/app/scenes.h"
#include "Solvane/index/index_view.h"
#include "Solvane/index/pencil_pack.h"
#include "Solvane/index/pencil_survey.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/support/simd_support.h"
#include "Solvane/solvane.h"
#include "tests/core_application.h"

namespace {

using DVec3 = glm::dvec3;

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
bool same_bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A frame whose axis points from the apex along `axis`; `tilt` turns the
// grid's right-hand direction about it, so that the dot products round.
PencilSurveyFrame frame_of(const DVec3& apex, const DVec3& axis, double tilt, const WorldBounds& origins,
                           float frame_margin, float quadric_margin, bool outward)
{
    const DVec3 w = glm::normalize(axis);
    const DVec3 side = std::fabs(w.x) < 0.6 ? DVec3(1, 0, 0) : DVec3(0, 1, 0);
    const DVec3 u0 = glm::normalize(side - glm::dot(side, w) * w);
    const DVec3 v0 = glm::cross(w, u0);
    const DVec3 u = std::cos(tilt) * u0 + std::sin(tilt) * v0;
    return PencilSurveyFrame{apex, u, glm::cross(w, u), w, origins, frame_margin, quadric_margin, outward};
}

struct Outputs
{
    explicit Outputs(std::size_t n) : listings(n), distances(n), footprints(n), margins(n), seen(n)
    {
        // The same fill in both, for the fields a survey leaves alone.
        std::memset(listings.data(), 0x5a, n * sizeof(PencilListing));
        std::memset(footprints.data(), 0x5a, n * sizeof(PencilFootprint));
    }
    PencilSurveyOutput view()
    {
        return PencilSurveyOutput{listings.data(), distances.data(), footprints.data(), margins.data(), seen.data()};
    }
    std::vector<PencilListing> listings;
    std::vector<float> distances;
    std::vector<PencilFootprint> footprints;
    std::vector<double> margins;
    std::vector<PencilSeen> seen;
    double nearest = std::numeric_limits<double>::infinity();
    PencilGridRect grid;
    bool made = false;
};

void survey_both(const PencilSurveyFrame& frame, const std::vector<PrimBvhItem>& items, std::size_t begin,
                 std::size_t end, Outputs& scalar, Outputs& avx2, const std::atomic<bool>* abandon = nullptr)
{
    scalar.made = survey_pencil_primitives(frame, items, begin, end, scalar.view(), scalar.nearest, scalar.grid, abandon);
    avx2.made = survey_pencil_primitives_avx2(frame, items, begin, end, avx2.view(), avx2.nearest, avx2.grid, abandon);
}

// Every output of primitives begin to end; on a survey that failed, only that.
void expect_same(const Outputs& a, const Outputs& b, std::size_t begin, std::size_t end, const std::string& what)
{
    ASSERT_EQ(a.made, b.made) << what;
    if (!a.made)
        return;
    EXPECT_TRUE(same_bits(a.nearest, b.nearest)) << what << ": nearest " << a.nearest << " " << b.nearest;
    const double ga[5] = {a.grid.x0, a.grid.x1, a.grid.y0, a.grid.y1, a.grid.widest};
    const double gb[5] = {b.grid.x0, b.grid.x1, b.grid.y0, b.grid.y1, b.grid.widest};
    EXPECT_TRUE(same_bits(ga, gb)) << what << ": grid";
    int mismatches = 0;
    for (std::size_t i = begin; i < end && mismatches < 5; ++i) {
        const PencilListing &la = a.listings[i], &lb = b.listings[i];
        const bool same = same_bits(la.lo, lb.lo) && same_bits(la.hi, lb.hi) && same_bits(la.distance, lb.distance) &&
                          la.prim == lb.prim && same_bits(a.distances[i], b.distances[i]) &&
                          same_bits(a.margins[i], b.margins[i]) && a.seen[i] == b.seen[i] &&
                          (a.seen[i] != PencilSeen::within || same_bits(a.footprints[i], b.footprints[i]));
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << what << ": primitive " << i << " seen " << int(a.seen[i]) << " / " << int(b.seen[i])
                          << ", margin " << a.margins[i] << " / " << b.margins[i] << ", distance " << la.distance
                          << " / " << lb.distance;
        }
    }
}

// The whole range, ranges that start and end off a multiple of four, and
// every window of four and five primitives, so that each primitive meets
// every lane and the scalar tail.
void compare_ranges(const PencilSurveyFrame& frame, const std::vector<PrimBvhItem>& items, const std::string& what,
                    bool every_window)
{
    const std::size_t n = items.size();
    std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, n}, {1, n}, {3, n - 2}, {2, n / 2 + 1}};
    if (every_window)
        for (std::size_t k = 0; k + 5 <= n; ++k) {
            ranges.emplace_back(k, k + 4);
            ranges.emplace_back(k, k + 5);
        }
    for (const auto& r : ranges) {
        Outputs scalar(n), avx2(n);
        survey_both(frame, items, r.first, r.second, scalar, avx2);
        expect_same(scalar, avx2, r.first, r.second,
                    what + " [" + std::to_string(r.first) + ", " + std::to_string(r.second) + ")");
        if (testing::Test::HasFailure())
            return;
    }
}

// The rects of primitives begin to end, written over the same fill by both.
void compare_cells(const PencilGridCells& grid, const std::vector<PencilFootprint>& footprints,
                   const std::vector<PencilSeen>& seen, std::size_t begin, std::size_t end, const std::string& what)
{
    std::vector<PencilCellRect> scalar(footprints.size()), avx2(footprints.size());
    std::memset(scalar.data(), 0x5a, scalar.size() * sizeof(PencilCellRect));
    std::memset(avx2.data(), 0x5a, avx2.size() * sizeof(PencilCellRect));
    pencil_cell_rects(grid, footprints.data(), seen.data(), begin, end, scalar.data());
    pencil_cell_rects_avx2(grid, footprints.data(), seen.data(), begin, end, avx2.data());
    int mismatches = 0;
    for (std::size_t i = 0; i < footprints.size() && mismatches < 5; ++i)
        if (std::memcmp(&scalar[i], &avx2[i], sizeof(PencilCellRect)) != 0) {
            ++mismatches;
            const PencilCellRect &a = scalar[i], &b = avx2[i];
            auto edges = [](const PencilCellRect& r) {
                std::string text;
                for (const std::uint8_t e : r.edge_covers)
                    text += " " + std::to_string(int(e));
                return text;
            };
            ADD_FAILURE() << what << ": primitive " << i << " rect " << a.x0 << " " << a.x1 << " " << a.y0 << " "
                          << a.y1 << " edges" << edges(a) << " / " << b.x0 << " " << b.x1 << " " << b.y0 << " "
                          << b.y1 << " edges" << edges(b);
        }
}

PrimBvhItem item(const Vec3& lo, const Vec3& hi, float frame_weight = 1.0f, float quadric_weight = 0.0f)
{
    PrimBvhItem it;
    it.bounds = WorldBounds{lo, hi};
    it.weights.frame = frame_weight;
    it.weights.quadric = quadric_weight;
    return it;
}

// A cube of half side `half` whose centre the apex at the origin sees at
// `angle` from the axis +z, turned about it by `turn`.
PrimBvhItem seen_at(double angle, double turn, double distance, double half)
{
    const DVec3 centre = distance * DVec3(std::sin(angle) * std::cos(turn), std::sin(angle) * std::sin(turn),
                                          std::cos(angle));
    const Vec3 c(centre);
    return item(c - float(half), c + float(half), 0.5f, 0.25f);
}

// Boxes where an apex at the origin looking along +z decides one way or
// the other, and boxes that strain the arithmetic.
std::vector<PrimBvhItem> awkward_boxes()
{
    std::vector<PrimBvhItem> boxes;
    // Behind the apex, around it, across the plane through it.
    boxes.push_back(item({-1, -1, -6}, {1, 1, -4}));
    boxes.push_back(item({-1, -1, -1}, {1, 1, 1}));
    boxes.push_back(item({2, 2, -1}, {3, 3, 1}));
    boxes.push_back(item({-1, -1, 0}, {1, 1, 2}));
    boxes.push_back(item({0, 0, 0}, {0, 0, 0}));
    // Around the outward and the inward cosine limits, coarse and fine: the
    // nearest and the farthest points of small cubes seen at these angles
    // fall on either side of the limit.
    for (const double cosine : {0.2, 0.7071})
        for (const double step : {2e-4, 1e-7})
            for (int k = -12; k <= 12; ++k)
                boxes.push_back(seen_at(std::acos(cosine) + k * step, 0.3 * k, 10.0, 1e-3 * step));
    // Huge, tiny, flat, empty and lost.
    boxes.push_back(item({-1e30f, -1e30f, 1}, {1e30f, 1e30f, 1e30f}));
    boxes.push_back(item({-kMax, -kMax, -kMax}, {kMax, kMax, kMax}));
    boxes.push_back(item({1, 1, kMax}, {2, 2, kMax}));
    boxes.push_back(item({-kInf, 1, 1}, {1, 2, kInf}));
    boxes.push_back(item({1e-30f, 1e-30f, 1}, {2e-30f, 2e-30f, 1}, 1e-30f, 1e-30f));
    boxes.push_back(item({0, 0, 1e-38f}, {1e-45f, 1e-45f, 2e-38f}, 1e-30f, 0.0f));
    boxes.push_back(item({-1e-45f, 0, 1}, {0, 1e-45f, 1}, 0.0f, 0.0f));
    // Margins too small for a float: the bounds at zero step off it.
    boxes.push_back(item({0, -0.0f, 1}, {0, -0.0f, 2}, 1e-45f, 0.0f));
    boxes.push_back(item({0.1f, 0.1f, 5}, {0.1f, 0.1f, 5}, 1e30f, 1e30f));
    boxes.push_back(item({0.1f, -0.3f, 3}, {0.2f, 0.3f, 3}, 3.0f, 7.0f));
    boxes.push_back(PrimBvhItem{}); // empty: its low corner above its high one
    boxes.push_back(item({kNaN, 0, 1}, {1, 1, 2}));
    boxes.push_back(item({0, 0, 1}, {1, kNaN, 2}));
    boxes.push_back(item({0, 0, 1}, {1, 1, 2}, kNaN, 1.0f));
    // Ordinary boxes in front, so that every window has some.
    for (int k = 0; k < 8; ++k)
        boxes.push_back(item({float(k) * 0.1f, -0.2f, 4.0f + float(k)}, {float(k) * 0.1f + 0.05f, 0.1f, 4.5f + float(k)},
                             1.0f + float(k), 0.1f * float(k)));
    return boxes;
}

class PencilSurvey : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!simd_uses_avx2())
            GTEST_SKIP() << "no AVX2";
    }
};

TEST_F(PencilSurvey, AwkwardBoxesOutward)
{
    const std::vector<PrimBvhItem> boxes = awkward_boxes();
    const WorldBounds near_apex{Vec3(-1e-3f), Vec3(1e-3f)};
    for (const double tilt : {0.0, 0.3})
        for (const float margin : {0.0f, 1e-6f, 0.25f}) {
            const PencilSurveyFrame frame =
                frame_of(DVec3(0.0), DVec3(0, 0, 1), tilt, near_apex, margin, 0.5f * margin, true);
            compare_ranges(frame, boxes, "tilt " + std::to_string(tilt) + " margin " + std::to_string(margin), true);
        }
}

// Inward, a survey fails on a box off the cone: only windows of boxes all
// within it survey to the end, and those must agree throughout.
TEST_F(PencilSurvey, AwkwardBoxesInward)
{
    const std::vector<PrimBvhItem> boxes = awkward_boxes();
    const WorldBounds scene{Vec3(-20.0f), Vec3(20.0f)};
    for (const double tilt : {0.0, 1.1}) {
        const PencilSurveyFrame frame = frame_of(DVec3(0.0), DVec3(0, 0, 1), tilt, scene, 1e-6f, 1e-7f, false);
        compare_ranges(frame, boxes, "inward tilt " + std::to_string(tilt), true);
    }
}

TEST_F(PencilSurvey, ScenesSeenFromCamerasAndLights)
{
    RTracer rt(nullptr);
    build_menger_scene_with_big_sponge(rt, 2);
    const SceneIndex index(rt.bvh);
    const IndexView view(index);
    const std::vector<PrimBvhItem>& items = view.scene_items();
    const WorldBounds& scene = view.scene_bounds();
    const DVec3 centre = 0.5 * (DVec3(scene.lo) + DVec3(scene.hi));
    struct Apex
    {
        const char* name;
        DVec3 at, toward;
        bool outward;
    };
    const Apex apexes[] = {
        {"camera_oblique", {20, -20, 14}, {0, 0, 0}, true},
        {"camera_low", {0.5, -22, 2}, {0, 0, 2}, true},
        {"camera_inside", {0.1, 0.2, 3.1}, {6, 5, 3}, true},
        {"camera_on_the_floor", {4, 4, 0.05}, {0, 0, 3}, true},
        {"light_above", {2, 3, 300}, centre, false},
        {"light_far_aside", {-200, 150, 90}, centre, false},
    };
    for (const Apex& a : apexes) {
        const Vec3 at(a.at);
        const WorldBounds origins = a.outward ? WorldBounds{at - 1e-3f, at + 1e-3f} : scene;
        float frame_margin = 0.0f, quadric_margin = 0.0f;
        ASSERT_TRUE(view.margins_for(a.outward ? glm::length(at) + 1.0f : 80.0f, 0.5f, frame_margin, quadric_margin));
        const PencilSurveyFrame frame =
            frame_of(a.at, a.toward - a.at, 0.2, origins, frame_margin, quadric_margin, a.outward);
        compare_ranges(frame, items, a.name, false);
        if (HasFailure())
            return;
        Outputs surveyed(items.size()), unused(items.size());
        survey_both(frame, items, 0, items.size(), surveyed, unused);
        PencilGridCells grid{surveyed.grid, 0.0, 0.0, 100, 80, 1e-4};
        if (a.outward)
            grid.rect.include(-0.8, 0.8, -0.6, 0.6);
        grid.cells_per_unit_x = 100.0 / (grid.rect.x1 - grid.rect.x0);
        grid.cells_per_unit_y = 80.0 / (grid.rect.y1 - grid.rect.y0);
        compare_cells(grid, surveyed.footprints, surveyed.seen, 0, items.size(), std::string(a.name) + " cells");
    }
}

// Footprints on the grid's borders and around them, on cell boundaries,
// beyond the grid on each side, huge and not numbers, each seen within,
// behind the apex and everywhere, in every lane and in the scalar tail.
TEST_F(PencilSurvey, CellsOfAwkwardFootprints)
{
    PencilGridCells grid{PencilGridRect{}, 0.0, 0.0, 64, 48, 1.0 / 512};
    grid.rect.include(-1.0, 1.0, -0.75, 0.75);
    grid.cells_per_unit_x = 64.0 / 2.0;
    grid.cells_per_unit_y = 48.0 / 1.5;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Places along an axis: borders, a cell boundary with and without the
    // slack, the middle, beyond, and the strange.
    const double places[] = {-1.0, -1.0 - 1.0 / 512, -1.0 + 1.0 / 512, 1.0, 1.0 + 1.0 / 512, 0.0, 1.0 / 32,
                             1.0 / 32 + 1.0 / 512, 0.3, -3.0, 3.0, 1e300, -1e300, inf, -inf, nan, -0.0};
    std::vector<PencilFootprint> footprints;
    std::vector<PencilSeen> seen;
    const PencilSeen kinds[] = {PencilSeen::within, PencilSeen::within, PencilSeen::behind, PencilSeen::everywhere};
    int n = 0;
    for (const double a : places)
        for (const double b : places) {
            footprints.push_back(PencilFootprint{std::min(a, b), std::max(a, b), 0.75 * a, 0.75 * b});
            footprints.push_back(PencilFootprint{0.1, 0.2, std::min(a, b), std::max(a, b)});
            seen.push_back(kinds[n++ % 4]);
            seen.push_back(kinds[n % 3]);
        }
    for (const std::size_t begin : {0, 1, 2, 3})
        compare_cells(grid, footprints, seen, begin, footprints.size() - begin, "from " + std::to_string(begin));
}

// The parts of its edge cells a footprint covers, on a grid of 4 by 4
// cells of one unit each, where a cell's eight parts are eighths: a
// footprint's first cell holds the parts from its start on, its last those
// up to its end, and a rect of every cell or none holds all eight; the same
// on both paths, each case in every lane. And an entry's cover in each cell
// of its rect: all the parts in the inner cells, the edges' in the edges.
TEST(PencilCovers, EdgeCellsOfFootprints)
{
    PencilGridCells grid{PencilGridRect{}, 1.0, 1.0, 4, 4, 0.0};
    grid.rect.include(0.0, 4.0, 0.0, 4.0);
    struct Case
    {
        PencilFootprint footprint;
        PencilSeen seen;
        PencilCellRect expected;
    };
    const double eighth = 0.125, within = eighth / 2;
    const Case cases[] = {
        // Parts 3 of cell 1 to 5 of cell 2; cells 0 to 3 whole.
        {{1 + 3 * eighth + within, 2 + 5 * eighth + within, 0.0, 4.0 - within}, PencilSeen::within,
         {1, 2, 0, 3, {0xf8, 0x3f, 0xff, 0xff}, 0}},
        // On a part's border: that part begins there, in the first cell and the last.
        {{1 + 2 * eighth, 1 + 2 * eighth, 3.0, 3 + 7 * eighth}, PencilSeen::within,
         {1, 1, 3, 3, {0xfc, 0x07, 0xff, 0xff}, 0}},
        // Beyond the grid on both sides: clamped to its first and last parts.
        {{-3.0, 9.0, -0.5, eighth - within}, PencilSeen::within, {0, 3, 0, 0, {0xff, 0xff, 0xff, 0x01}, 0}},
        {{0.3, 0.4, 0.3, 0.4}, PencilSeen::everywhere, {0, 3, 0, 3, {0xff, 0xff, 0xff, 0xff}, 0}},
        {{0.3, 0.4, 0.3, 0.4}, PencilSeen::behind, {1, 0, 0, 3, {0xff, 0xff, 0xff, 0xff}, 0}},
        {{5.0, 6.0, 0.3, 0.4}, PencilSeen::within, {1, 0, 0, 3, {0xff, 0xff, 0xff, 0xff}, 0}},
    };
    std::vector<PencilFootprint> footprints;
    std::vector<PencilSeen> seen;
    for (const Case& c : cases)
        for (int lane = 0; lane < 4; ++lane) {
            footprints.push_back(c.footprint);
            seen.push_back(c.seen);
        }
    std::vector<PencilCellRect> scalar(footprints.size());
    pencil_cell_rects(grid, footprints.data(), seen.data(), 0, footprints.size(), scalar.data());
    for (std::size_t i = 0; i < footprints.size(); ++i)
        EXPECT_TRUE(same_bits(scalar[i], cases[i / 4].expected)) << "case " << i / 4;
    if (simd_uses_avx2())
        compare_cells(grid, footprints, seen, 0, footprints.size(), "edge cells");

    struct InCell
    {
        int cx, cy;
        std::uint16_t cover;
    };
    const PencilCellRect& rect = cases[0].expected;
    const InCell in_cells[] = {{1, 0, 0xfff8}, {2, 0, 0xff3f}, {1, 2, 0xfff8}, {2, 3, 0xff3f}};
    for (const InCell& c : in_cells)
        EXPECT_EQ(rect.cover_in(c.cx, c.cy), c.cover) << "cell " << c.cx << " " << c.cy;
    const PencilCellRect& one_cell = cases[1].expected;
    EXPECT_EQ(one_cell.cover_in(1, 3), 0xff04) << "a single cell: its first and last edges at once";
    const PencilCellRect inner{0, 3, 0, 3, {0x80, 0x01, 0x80, 0x01}, 0};
    EXPECT_EQ(inner.cover_in(1, 2), 0xffff) << "an inner cell";
}

// Lists of every length up to a few blocks, of listings whose words are
// all different, and ones that are zeros, not numbers or negative zeros:
// the blocks the same byte for byte, the lanes after a list's end cleared alike.
TEST_F(PencilSurvey, PackedBlocks)
{
    constexpr int kListings = 97;
    std::vector<PencilListing> listings(kListings);
    for (int i = 0; i < kListings; ++i) {
        PencilListing& l = listings[std::size_t(i)];
        for (int c = 0; c < 3; ++c) {
            l.lo[c] = float(i) + 0.125f * float(c);
            l.hi[c] = -float(i) - 0.25f * float(c);
        }
        l.distance = 1000.0f + float(i);
        l.prim = 7 * i + 3;
    }
    listings[5].lo[1] = kNaN;
    listings[6].hi[2] = -0.0f;
    listings[7] = PencilListing{};
    std::vector<int> listed;
    std::vector<std::pair<int, int>> cells;
    for (int length = 0; length <= 13; ++length) {
        const int first = int(listed.size());
        for (int e = 0; e < length; ++e)
            listed.push_back((first * 31 + e * 17) % kListings);
        cells.emplace_back(first, first + length);
    }
    const int entries = int(listed.size());
    const std::size_t blocks = static_cast<std::size_t>(entries);
    std::vector<std::uint16_t> listed_covers;
    for (int e = 0; e < entries; ++e)
        listed_covers.push_back(std::uint16_t(0x8001 + 0x0102 * e));
    constexpr int lanes = PencilEntryBlock::kLanes;
    for (const bool with_covers : {false, true}) {
        std::vector<PencilEntryBlock> scalar(blocks), avx2(blocks);
        std::memset(scalar.data(), 0x5a, scalar.size() * sizeof(PencilEntryBlock));
        std::memset(avx2.data(), 0x5a, avx2.size() * sizeof(PencilEntryBlock));
        std::vector<std::uint16_t> scalar_covers(blocks * lanes, 0x5a5a), avx2_covers(blocks * lanes, 0x5a5a);
        const std::uint16_t* from = with_covers ? listed_covers.data() : nullptr;
        std::size_t block = 0;
        for (const auto& cell : cells) {
            pack_pencil_cell(listings.data(), listed.data(), cell.first, cell.second, entries, &scalar[block], from,
                             &scalar_covers[block * lanes]);
            pack_pencil_cell_avx2(listings.data(), listed.data(), cell.first, cell.second, entries, &avx2[block],
                                  from, &avx2_covers[block * lanes]);
            const std::size_t cell_blocks = std::size_t(cell.second - cell.first + lanes - 1) / lanes;
            // Each entry's cover in its lane, 0 after the list's end.
            for (std::size_t l = 0; with_covers && l < cell_blocks * lanes; ++l) {
                const int e = cell.first + int(l);
                EXPECT_EQ(scalar_covers[block * lanes + l], e < cell.second ? listed_covers[std::size_t(e)] : 0)
                    << "entry " << e;
            }
            block += cell_blocks;
        }
        for (std::size_t b = 0; b < block; ++b)
            EXPECT_EQ(std::memcmp(&scalar[b], &avx2[b], sizeof(PencilEntryBlock)), 0) << "block " << b;
        EXPECT_EQ(scalar_covers, avx2_covers) << (with_covers ? "with covers" : "without covers");
        if (!with_covers) {
            EXPECT_EQ(scalar_covers, std::vector<std::uint16_t>(blocks * lanes, 0x5a5a)) << "covers left alone";
        }
    }
}

// Both stop at once on a making already abandoned.
TEST_F(PencilSurvey, AbandonedSurveys)
{
    const std::vector<PrimBvhItem> boxes = awkward_boxes();
    const std::atomic<bool> abandoned{true};
    const PencilSurveyFrame frame =
        frame_of(DVec3(0.0), DVec3(0, 0, 1), 0.0, WorldBounds{Vec3(-1e-3f), Vec3(1e-3f)}, 1e-6f, 0.0f, true);
    Outputs scalar(boxes.size()), avx2(boxes.size());
    survey_both(frame, boxes, 0, boxes.size(), scalar, avx2, &abandoned);
    EXPECT_FALSE(scalar.made);
    EXPECT_FALSE(avx2.made);
}

} // namespace
