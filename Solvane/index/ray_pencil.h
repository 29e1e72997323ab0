#pragma once
// Rays through one point: the primary rays of a perspective camera pass
// through its eye, the shadow rays through the light. Seen from that point,
// the apex, each primitive covers a small patch of directions, so a grid
// over the directions lists, cell by cell, the primitives that a ray of the
// cell can reach, nearest to the apex first. A ray of the pencil tests a few
// primitives of its cell instead of walking a tree, and stops once the rest
// of the list lies beyond its record.
//
// A ray belongs when it starts in a given region, the length of its
// direction lies in the range the lists' margins were made for, and its
// line passes within a tiny distance of the apex; every other ray is left
// to the index. The answers are the index's: the same primitive tests on
// the same local rays, the same tie rule, and the winner certified either
// by the cells (boxes whose face toward the apex every ray of the cell
// crosses well inside) or by the walk's own box tests; an answer neither
// can certify is also left to the index.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Solvane/index/index_view.h"
#include "Solvane/index/pencil_entry_block.h"
#include "Solvane/index/pencil_member_lanes.h"
#include "Solvane/scene/cube_faces.h"
#include "Solvane/scene/model.h"
#include "Solvane/support/simd_support.h"

// The records of a packet's rays, one every `stride` bytes: an Inter array,
// or the records held inside larger structures of a caller's, written in place.
class InterLanes
{
public:
    InterLanes(Inter records[]) : first_(reinterpret_cast<char*>(records)), stride_(sizeof(Inter)) {}
    template <class Holder>
    InterLanes(Holder holders[], Inter Holder::*record)
        : first_(reinterpret_cast<char*>(&(holders[0].*record))), stride_(sizeof(Holder))
    {
    }

    Inter& operator[](int r) const { return *reinterpret_cast<Inter*>(first_ + std::size_t(r) * stride_); }

private:
    char* first_;
    std::size_t stride_;
};

class RayPencil
{
public:
    // Rays that start next to the apex and leave it through a view: the grid
    // covers the view, whose axis, right-hand direction and corner
    // directions are given, in cells_x by cells_y cells.
    struct View
    {
        Vec3 axis;
        Vec3 right;
        Vec3 corners[4];
        int cells_x;
        int cells_y;
        // Farthest the rays start from the apex; 0 for no bound but `origins`.
        float origin_reach;
        // The grid spans the corners exactly, rather than a little more,
        // when the caller has put them beyond the outermost rays.
        bool exact_corners = false;
        // The entries get covers (see covers_), for rays in packets.
        bool covers = false;
    };

    // `origins` bounds where the pencil's rays start, `min_length` and
    // `max_length` the lengths of their directions. Without a view the rays run from the scene toward
    // the apex, and the grid covers the whole scene. The pencil is unusable
    // when the margins of such rays cannot be bounded, when a view's origins
    // are not next to the apex, or, without a view, when the scene is not
    // seen from the apex within a narrow cone. It is also left unusable,
    // soon, once `abandon` (when given) turns true.
    RayPencil(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
              float max_length, const View* view, const std::atomic<bool>* abandon = nullptr);

    // The same pencil made in steps, each cut into slices that several
    // threads may run at once; the lists come out the same however many do.
    class Making;

    ~RayPencil();
    RayPencil(const RayPencil&) = delete;
    RayPencil& operator=(const RayPencil&) = delete;

    bool usable() const { return usable_; }

    // member()'s first test, in scalars for the callers that ask it first:
    // false when no ray from P can be one of the pencil's. Most rays that
    // ask a pencil start far from its origins.
    bool may_hold_origin(const Vec3& P) const
    {
        return usable_ && P.x >= origins_.lo.x && P.x <= origins_.hi.x && P.y >= origins_.lo.y &&
               P.y <= origins_.hi.y && P.z >= origins_.lo.z && P.z <= origins_.hi.z;
    }

    // False when the ray is not one of the pencil's or its answer could not
    // be certified: the index must answer it. I is only changed on true.
    // In line, so that the callers go straight to their path's walk.
    bool closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        return kSimdUsesAvx2 ? closest_hit_avx2(P, V, I) : closest_hit_sse2(P, V, I);
    }
    // closest_hit(), or the index's search for a ray it leaves, as a tail call.
    void closest_hit_or_index(const Vec3& P, const Vec3& V, Inter& I) const
    {
        if (kSimdUsesAvx2)
            closest_hit_or_index_avx2(P, V, I);
        else
            closest_hit_or_index_sse2(P, V, I);
    }
    // On true, `sha` holds the shadow value.
    bool shadow(const Vec3& P, const Vec3& L, float& sha) const;
    // shadow()'s value, or the index's for a ray it leaves: the index's
    // search is then a tail call, with nothing to keep across it.
    float shadow_or_index(const Vec3& P, const Vec3& L) const
    {
        if (!index_.shadows_by_opaque_occluders())
            return index_.shadow(P, L);
        return kSimdUsesAvx2 ? shadow_or_index_avx2(P, L) : shadow_or_index_sse2(P, L);
    }

    // Up to kPacketRays rays at once, rays of neighbouring pixels at best:
    // bit i of the result is set when I[i] or sha[i] holds ray i's answer,
    // which is then closest_hit's or shadow's for it alone; a clear bit
    // leaves ray i to the index (and I[i] as it was). A pencil whose view
    // asked for no covers leaves every primary packet to the index. AVX2:
    // only where simd_uses_avx2().
    static constexpr int kPacketRays = 8;
    // Columns and rows a cell is cut into for the entries' covers.
    static constexpr int kCoverSteps = 8;
    __attribute__((target("avx2"))) int closest_packet_avx2(const Vec3 P[], const Vec3 V[], int count,
                                                            InterLanes I) const;
    __attribute__((target("avx2"))) int shadow_packet_avx2(const Vec3 P[], const Vec3 L[], int count,
                                                           float sha[]) const;

    std::size_t entry_count() const { return std::size_t(cell_start_.back()); }

    // Whether every ray of the cell of (P, V) crosses the face of box number
    // `box` that looks toward the apex well inside; false when (P, V) is not
    // one of the pencil's rays. For the tests.
    bool crosses_box(const Vec3& P, const Vec3& V, int box) const;

private:
    struct Query
    {
        int cell;             // -1: the direction meets no primitive
        float apex_distance;  // of the origin, rounded up
        float length;         // of the direction, rounded up
        bool toward_apex;     // the scene lies between the origin and the apex
    };

    struct Survey;
    struct SurveyPart;

    RayPencil(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length,
              float max_length, bool outward);
    // The frame, the tolerances and the margins: false when the pencil cannot be made.
    bool prepare(const View* view, float& frame_margin, float& quadric_margin, double& origin_reach);
    bool set_frame(const glm::dvec3& axis, const glm::dvec3& right);
    // Primitives begin to end; false when an inward pencil's apex sees one off its cone.
    bool survey_primitives(float frame_margin, float quadric_margin, Survey& s, SurveyPart& part, std::size_t begin,
                           std::size_t end, const std::atomic<bool>* abandon) const;
    bool set_grid(const View* view, Survey& s, double& slack);
    void cell_rects(Survey& s, double slack, std::size_t begin, std::size_t end) const;
    void set_query_frame();
    void mark_crossed_boxes(const Survey& s, double slack, double origin_reach);
    bool mark_face(const glm::dvec3 corners[4], double slack, int box);
    bool cell_marks(int cell, int box) const
    {
        const std::uint64_t word = cell_boxes_[std::size_t(cell) * box_words_ + std::size_t(box / 64)];
        return (word >> (box % 64)) & 1;
    }
    // Out of line for the primary packets, whose walk keeps more in
    // registers than the loop's own set-up costs.
    bool certified(int prim, int cell, float a_start) const;
    // The same in line, for the walks where a call costs more than the loop.
    bool certified_inline(int prim, int cell, float a_start) const
    {
        if (cell_boxes_.empty() || !certifiable_[std::size_t(prim)])
            return false;
        if (root_by_exit_ && !(a_start == std::numeric_limits<float>::max()))
            return false; // the exit is only known to come before the largest record
        for (int box = index_.scene_prim_box(std::size_t(prim)); box >= 0;
             box = index_.boxes()[std::size_t(box)].parent)
            if (!cell_marks(cell, box))
                return false;
        return true;
    }
    // Of the path of a primitive of `cell` that a shadow ray crosses: kAllMarked
    // when the cell marks every box of it (certified(prim, cell, FLT_MAX)),
    // else the one box it does not mark, else kNotMarked.
    static constexpr int kAllMarked = -1;
    static constexpr int kNotMarked = -2;
    int unmarked_box(int prim, int cell) const
    {
        if (cell_boxes_.empty() || !certifiable_[std::size_t(prim)])
            return kNotMarked;
        int unmarked = kAllMarked;
        for (int box = index_.scene_prim_box(std::size_t(prim)); box >= 0;
             box = index_.boxes()[std::size_t(box)].parent)
            if (!cell_marks(cell, box)) {
                if (unmarked != kAllMarked)
                    return kNotMarked;
                unmarked = box;
            }
        return unmarked;
    }
    // Whether the hierarchy's walk along the shadow ray (P, L) reaches the
    // primitive whose path has `unmarked` (as unmarked_box answers) and whose
    // own box is `own`. Each box of the path is entered whichever way it is
    // shown: by the cell's mark, which with a certifiable primitive holds box
    // by box, or by the walk's own test of it; so one test of the unmarked
    // box does, and else the walk's test of every box (walk_enters_path_any).
    bool shadow_walk_reaches(int unmarked, int own, const Vec3& P, const Vec3& L) const
    {
        if (unmarked == kAllMarked || (unmarked >= 0 && walk_enters_box(unmarked, P, L)))
            return true;
        return index_.walk_enters_path_any(own, P, L);
    }
    // The walk's own test of one box, as walk_enters_path_any makes it box by box.
    bool walk_enters_box(int box, const Vec3& P, const Vec3& L) const
    {
        Vec3 O, D;
        index_.boxes()[std::size_t(box)].frame.to_local(P, L, O, D);
        float beyond;
        return cube_exit_certain(O, D, Node::Epsilon, kBoxFaceHalf, beyond) || box_entered(O, D, nullptr);
    }
    bool member(const Vec3& P, const Vec3& V, Query& q) const;
    // closest_hit past member(), walking the ray's cell list; with
    // `InAvx2` the shape tests are inline.
    template <bool InAvx2>
    bool closest_in_cell(const Query& q, const Vec3& P, const Vec3& V, Inter& I) const;
    // closest_hit for either path's walk.
    template <bool InAvx2>
    bool closest_of_ray(const Vec3& P, const Vec3& V, Inter& I) const;
    // closest_hit on each path.
    __attribute__((target("avx2"))) bool closest_hit_avx2(const Vec3& P, const Vec3& V, Inter& I) const;
    bool closest_hit_sse2(const Vec3& P, const Vec3& V, Inter& I) const;
    __attribute__((target("avx2"))) void closest_hit_or_index_avx2(const Vec3& P, const Vec3& V, Inter& I) const;
    void closest_hit_or_index_sse2(const Vec3& P, const Vec3& V, Inter& I) const;
    // `walk` tests the blocks of the list, as many at a time as it takes,
    // and the primitives (see ray_pencil.cpp).
    template <class Walk>
    bool shadow_in_cell(const Query& q, const Vec3& P, const Vec3& L, const Walk& walk, float& sha) const;
    // shadow() past its first check, with `walk`'s path.
    template <class Walk>
    bool shadow_of_ray(const Vec3& P, const Vec3& L, float& sha) const;
    // shadow() past its first check, on each path.
    __attribute__((target("avx2"))) bool shadow_avx2(const Vec3& P, const Vec3& L, float& sha) const;
    bool shadow_sse2(const Vec3& P, const Vec3& L, float& sha) const;
    __attribute__((target("avx2"))) float shadow_or_index_avx2(const Vec3& P, const Vec3& L) const;
    float shadow_or_index_sse2(const Vec3& P, const Vec3& L) const;
    // Entries of a ray's cell beyond this distance from the apex cannot beat a record of a_min.
    float closest_reach(const Query& q, float a_min) const
    {
        return (q.apex_distance + a_min * q.length) * f_.distance_growth;
    }
    // Entries of a shadow ray's cell beyond this distance from the apex cannot occlude it.
    float shadow_reach(const Query& q) const
    {
        return q.toward_apex ? (q.apex_distance + f_.shadow_reach_extra) * f_.distance_growth
                             : std::numeric_limits<float>::infinity();
    }
    // The shadow rays of a packet, lane by lane, and what the walk needs of them.
    struct ShadowPacket;
    // Query's fields lane by lane, for the rays of a packet.
    struct alignas(32) PacketQueries
    {
        std::int32_t cell[kPacketRays];
        float apex_distance[kPacketRays];
        float length[kPacketRays];
        float along[kPacketRays]; // below 0: toward the apex
    };
    // The rays of a packet that belong, as bits, with their queries, as
    // member() finds them; and the origins and inverse directions of every
    // lane, as SlabRay::prepare_directions makes them (0 past `count`);
    // the directions too when `direction` is given, and when `cover` is,
    // the bits of the part of its cell each ray lies in, as covers_ hold them.
    __attribute__((target("avx2"))) int packet_members_avx2(const Vec3 P[], const Vec3 V[], int count,
                                                            PacketQueries& q, float origin[3][kPacketRays],
                                                            float inv_dir[3][kPacketRays],
                                                            float (*direction)[kPacketRays] = nullptr,
                                                            std::int32_t* cover = nullptr) const;
    // The rays of `group` (bits of the packet), all of one cell, through
    // its list; returns those answered.
    __attribute__((target("avx2"))) int shadow_cell_avx2(const ShadowPacket& rays, int group, int cell,
                                                         float sha[]) const;
    // The primary rays of a packet, lane by lane, as the walk reads them.
    struct PrimaryPacket;
    // closest_in_cell for the rays of `group`, all of one cell, reading
    // its list once; returns those answered.
    __attribute__((target("avx2"))) int closest_cell_avx2(const PrimaryPacket& rays, const PacketQueries& q,
                                                          int group, int cell, InterLanes I) const;

    const IndexView index_;
    bool usable_ = false;
    glm::dvec3 apex_{0.0};
    // Frame of the grid: directions d are placed at (d.u / d.w, d.v / d.w).
    glm::dvec3 u_{0.0}, v_{0.0}, w_{0.0};
    WorldBounds origins_;
    bool outward_ = false;
    float min_length_ = 0.0f;
    float max_length_ = 0.0f;
    double max_origin_distance_ = 0.0;
    // Lines within this distance of the apex are the pencil's.
    double line_tolerance_ = 0.0;
    double grid_x0_ = 0.0, grid_y0_ = 0.0;
    double cells_per_unit_x_ = 0.0, cells_per_unit_y_ = 0.0;
    int cells_x_ = 0, cells_y_ = 0;
    // The same in float for the queries, whose rounding the grid's slack
    // and the halved line tolerance cover.
    struct QueryFrame
    {
        Vec3 apex, u, v, w;
        float min_length2, max_length2, line_tolerance2, shadow_reach_extra, max_origin_distance;
        float min_axis_cosine2, distance_growth;
        float x0, y0, cells_per_unit_x, cells_per_unit_y, cells_x, cells_y;
    } f_{};
    // What member() reads of the origins' bounds and of f_, as its lanes take them.
    PencilMemberLanes lanes_{};
    // Entries of cell k: cell_start_[k] .. cell_start_[k + 1] in the order
    // of all lists, nearest to the apex first in blocks_ from cell_block_[k] on.
    std::vector<int> cell_start_;
    std::vector<int> cell_block_;
    std::unique_ptr<PencilEntryBlock[]> blocks_;
    std::size_t block_capacity_ = 0;
    // Lane by lane as blocks_, the parts of its cell an entry covers: each
    // cell is cut into kCoverSteps columns and as many rows, and a ray of
    // the cell outside the entry's columns or rows cannot hit it, as a ray
    // of a grid so much finer would not find it listed. Bit c for column c,
    // bit kCoverSteps + r for row r. Only held when covered_: the view asked for them.
    std::unique_ptr<std::uint16_t[]> covers_;
    bool covered_ = false;
    // By cell, the boxes whose face toward the apex every ray of the cell
    // crosses well inside, as bits by box number in box_words_ words a cell;
    // by primitive, whether a hit on it lies inside its boxes with room to
    // spare. With both, the walk certainly enters the winner's boxes.
    std::vector<std::uint64_t> cell_boxes_;
    std::size_t box_words_ = 0;
    std::vector<char> certifiable_;
    // The root's bit means its exit face: only for the caller's largest record.
    bool root_by_exit_ = false;
};

// The steps of a pencil's making. The slices of the step in progress may run
// at once on different threads; once they are all done, close_step, on one
// thread, prepares the next step. Which thread runs which slice, and when,
// is the caller's to arrange: the lists come out the same.
class RayPencil::Making
{
public:
    // What RayPencil's constructor of the same arguments makes.
    Making(const SceneIndex& index, const Vec3& apex, const WorldBounds& origins, float min_length, float max_length,
           const View* view);
    ~Making();

    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;

    // Slices of the step in progress; 0 once the making is over.
    int slices() const;
    // Once `abandon` turns true, slices stop soon and the pencil is left out.
    void run_slice(int k, const std::atomic<bool>* abandon);
    void close_step(const std::atomic<bool>* abandon);
    // Once the making is over: the pencil, or null when it is unusable.
    std::unique_ptr<RayPencil> take();

private:
    friend class RayPencil;
    enum class Step { survey, cells, count, list, pack, over };

    Making(RayPencil& pencil, const View* view);
    void start(const View* view);
    void run(int k, const std::atomic<bool>* abandon);
    void close(const std::atomic<bool>* abandon);
    void count_entries(int range);
    void open_blocks();
    void list_entries(int range);
    std::size_t pack_range_start(int range) const;
    void pack_cells(int range);
    void stop() { step_ = Step::over; }
    // A survey that an earlier making left, with its storage, or a new one.
    static std::unique_ptr<Survey> reused_survey();
    static void keep_for_reuse(std::unique_ptr<Survey> s);
    static std::mutex& spare_mutex();
    static std::vector<std::unique_ptr<Survey>>& spare_surveys();
    // Blocks of pencils gone, with their sizes.
    struct SpareBlocks
    {
        std::unique_ptr<PencilEntryBlock[]> blocks;
        std::unique_ptr<std::uint16_t[]> covers;
        std::size_t capacity;
    };
    static std::vector<SpareBlocks>& spare_blocks();

    std::unique_ptr<RayPencil> owned_;
    RayPencil& pencil_;
    bool has_view_ = false;
    View view_{};
    float frame_margin_ = 0.0f, quadric_margin_ = 0.0f;
    double origin_reach_ = 0.0, slack_ = 0.0;
    Step step_ = Step::over;
    int ranges_ = 1;
    std::unique_ptr<Survey> survey_;
    std::vector<SurveyPart> parts_;
    // A slice stopped: abandoned, off the cone or out of memory.
    std::atomic<bool> failed_{false};
};
