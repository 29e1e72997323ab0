#include "Solvane/preview/occlusion_buffer.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Solvane/image/worker_pool.h"
#include "Solvane/support/simd_support.h"

namespace {

// Room for the GL's rounding: of positions (snapped vertices), in pixels, and
// of depths, relative; quantum_ adds the depth buffer's own steps.
constexpr float kPositionMargin = 1.0f / 64.0f;
constexpr float kDepthMargin = 1e-5f;

// An item's rectangle and the rows of its outline reach this much further
// than its corners: rounding of the projection.
constexpr float kOutlineMargin = 0.5f;

// Rectangles at least this wide are drawn row by row inside their outline.
constexpr int kSpansFrom = 16;

constexpr int kTile = OcclusionBuffer::kTile;
constexpr int kSamples = OcclusionBuffer::kSamples;

bool is_plain_perspective(const Mat4& p)
{
    return p[2][3] == -1.0f && p[3][3] == 0.0f && p[0][3] == 0.0f && p[1][3] == 0.0f && p[1][0] == 0.0f &&
           p[0][1] == 0.0f && p[3][0] == 0.0f && p[3][1] == 0.0f && p[0][0] != 0.0f && p[1][1] != 0.0f;
}

// The convex hull of points (monotone chain), into outline; returns its size.
int convex_outline(Vec2* points, int count, Vec2* outline)
{
    std::sort(points, points + count,
              [](const Vec2& a, const Vec2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto turns_left = [](const Vec2& o, const Vec2& a, const Vec2& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x) > 0.0f;
    };
    int k = 0;
    for (int i = 0; i < count; ++i) {
        while (k >= 2 && !turns_left(outline[k - 2], outline[k - 1], points[i]))
            --k;
        outline[k++] = points[i];
    }
    for (int i = count - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && !turns_left(outline[k - 2], outline[k - 1], points[i]))
            --k;
        outline[k++] = points[i];
    }
    return std::max(1, k - 1);
}

// Narrows x0..x1 to the pixels of row y whose samples the outline, widened
// by kOutlineMargin, may reach; false when none.
bool row_span(const OcclusionItem& item, int y, int& x0, int& x1)
{
    const float margin = kOutlineMargin;
    const float strip_lo = float(y) - margin, strip_hi = float(y + 1) + margin;
    float lo = INFINITY, hi = -INFINITY;
    for (int e = 0; e < item.outline_count; ++e) {
        const Vec2& p = item.outline[e];
        const Vec2& q = item.outline[(e + 1) % item.outline_count];
        const float edge_lo = std::max(std::min(p.y, q.y), strip_lo), edge_hi = std::min(std::max(p.y, q.y), strip_hi);
        if (edge_lo > edge_hi)
            continue;
        if (p.y == q.y) {
            lo = std::min({lo, p.x, q.x});
            hi = std::max({hi, p.x, q.x});
            continue;
        }
        const float slope = (q.x - p.x) / (q.y - p.y);
        const float xa = p.x + (edge_lo - p.y) * slope, xb = p.x + (edge_hi - p.y) * slope;
        lo = std::min({lo, xa, xb});
        hi = std::max({hi, xa, xb});
    }
    if (!(lo <= hi))
        return false;
    x0 = std::max(x0, int(std::floor(lo - margin)));
    x1 = std::min(x1, int(std::floor(hi + margin)));
    return x0 <= x1;
}

// The AVX2 lanes live only inside convex_rows_avx2, which inlines all of
// them: no AVX2 value ever crosses a call, whatever GCC warns about the ABI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The lanes of one step of a kernel: one pixel's samples in SSE2, two
// pixels' in AVX2.
struct OnePixel
{
    using V = __m128;
    static constexpr int kPixels = 1;
    static V set1(float x) { return _mm_set1_ps(x); }
    static V samples(const float* four) { return _mm_loadu_ps(four); }
    static V pixel_of_lane() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static V gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
    static V ge(V a, V b) { return _mm_cmpge_ps(a, b); }
    static V both(V a, V b) { return _mm_and_ps(a, b); }
    static V either(V a, V b) { return _mm_or_ps(a, b); }
    static bool any(V a) { return _mm_movemask_ps(a) != 0; }
};

struct TwoPixels
{
    using V = __m256;
    static constexpr int kPixels = 2;
    __attribute__((target("avx2"))) static V set1(float x) { return _mm256_set1_ps(x); }
    __attribute__((target("avx2"))) static V samples(const float* four)
    {
        const __m128 one = _mm_loadu_ps(four);
        return _mm256_insertf128_ps(_mm256_castps128_ps256(one), one, 1);
    }
    __attribute__((target("avx2"))) static V pixel_of_lane() { return _mm256_setr_ps(0, 0, 0, 0, 1, 1, 1, 1); }
    __attribute__((target("avx2"))) static V load(const float* p) { return _mm256_loadu_ps(p); }
    __attribute__((target("avx2"))) static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    __attribute__((target("avx2"))) static V add(V a, V b) { return _mm256_add_ps(a, b); }
    __attribute__((target("avx2"))) static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    __attribute__((target("avx2"))) static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    __attribute__((target("avx2"))) static V min(V a, V b) { return _mm256_min_ps(a, b); }
    __attribute__((target("avx2"))) static V max(V a, V b) { return _mm256_max_ps(a, b); }
    __attribute__((target("avx2"))) static V gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    __attribute__((target("avx2"))) static V ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    __attribute__((target("avx2"))) static V both(V a, V b) { return _mm256_and_ps(a, b); }
    __attribute__((target("avx2"))) static V either(V a, V b) { return _mm256_or_ps(a, b); }
    __attribute__((target("avx2"))) static bool any(V a) { return _mm256_movemask_ps(a) != 0; }
};

// What a kernel needs besides the item.
struct RowsJob
{
    int y0, y1, x0, x1;  // rows and columns to draw, inside the item's rectangle
    float* first;        // the depths of pixel (0, 0), tile by tile as OcclusionBuffer keeps them
    int tiles_x;
    const float* offset_x;
    const float* offset_y;
    bool by_spans;  // rows cut to the item's outline
};

// Draws rows of a mesh of F front and B back planes and tells which of its
// front faces (bit p for planes[p]) may be seen at a sample in front of
// what was drawn before.
template <class L, int F, int B>
unsigned convex_rows(const OcclusionItem& item, const RowsJob& job)
{
    using V = typename L::V;
    const V inside_margin = L::set1(item.inside_margin);
    const V outside_margin = L::set1(-item.inside_margin);
    const V depth_margin = L::set1(item.depth_margin);
    const V behind_margin = L::set1(-item.depth_margin);
    const V face_margin = L::set1(item.face_margin);
    const V nearer = L::set1(1.0f + kDepthMargin), farther = L::set1(1.0f - kDepthMargin);
    const V zero = L::set1(0.0f);
    const V offset_x = L::add(L::samples(job.offset_x), L::pixel_of_lane());
    const V offset_y = L::samples(job.offset_y);
    V step_front[F], step_back[B];
    for (int f = 0; f < F; ++f)
        step_front[f] = L::set1(item.planes_front[f].a * float(L::kPixels));
    for (int g = 0; g < B; ++g)
        step_back[g] = L::set1(item.planes_back[g].a * float(L::kPixels));

    V face_seen[F];
    for (int f = 0; f < F; ++f)
        face_seen[f] = zero;
    for (int y = job.y0; y <= job.y1; ++y) {
        int x0 = job.x0, x1 = job.x1;
        if (job.by_spans && !row_span(item, y, x0, x1))
            continue;
        // Steps of two pixels start on even columns, so that both lie in one tile.
        x0 -= x0 % L::kPixels;
        const V sample_x = L::add(offset_x, L::set1(float(x0 - item.rect.x0)));
        const V sample_y = L::add(offset_y, L::set1(float(y - item.rect.y0)));
        V front[F], back[B];
        for (int f = 0; f < F; ++f) {
            const OcclusionItem::PixelPlane& p = item.planes_front[f];
            front[f] = L::add(L::add(L::mul(L::set1(p.a), sample_x), L::mul(L::set1(p.b), sample_y)), L::set1(p.c));
        }
        for (int g = 0; g < B; ++g) {
            const OcclusionItem::PixelPlane& p = item.planes_back[g];
            back[g] = L::add(L::add(L::mul(L::set1(p.a), sample_x), L::mul(L::set1(p.b), sample_y)), L::set1(p.c));
        }
        constexpr size_t kTileFloats = size_t(kTile * kTile * kSamples);
        float* const tile_row =
            job.first + size_t(y / kTile) * size_t(job.tiles_x) * kTileFloats + size_t(y % kTile * kTile * kSamples);
        float* depth = tile_row + size_t(x0 / kTile) * kTileFloats + size_t(x0 % kTile * kSamples);
        for (int x = x0; x <= x1; x += L::kPixels, depth += L::kPixels * kSamples) {
            if (x % kTile == 0)
                depth = tile_row + size_t(x / kTile) * kTileFloats;
            V enter = front[0];
            for (int f = 1; f < F; ++f)
                enter = L::min(enter, front[f]);
            V leave = back[0];
            for (int g = 1; g < B; ++g)
                leave = L::max(leave, back[g]);
            const V span = L::sub(enter, leave);
            const V may_cover = L::both(L::gt(span, outside_margin), L::gt(enter, behind_margin));
            const V covers = L::both(L::gt(span, inside_margin), L::gt(enter, depth_margin));
            const V drawn = L::load(depth);
            const V nearest_here = L::add(L::mul(enter, nearer), depth_margin);
            // The eye enters through the front face of least depth; near an
            // edge between two, the GL may draw either.
            const V seen = L::both(may_cover, L::ge(nearest_here, drawn));
            const V entry_bound = L::add(enter, face_margin);
            for (int f = 0; f < F; ++f)
                face_seen[f] = L::either(face_seen[f], L::both(seen, L::ge(entry_bound, front[f])));
            const V farthest_here = L::sub(L::mul(enter, farther), depth_margin);
            L::store(depth, L::max(drawn, L::both(covers, farthest_here)));
            for (int f = 0; f < F; ++f)
                front[f] = L::add(front[f], step_front[f]);
            for (int g = 0; g < B; ++g)
                back[g] = L::add(back[g], step_back[g]);
        }
    }
    unsigned faces = 0;
    for (int f = 0; f < F; ++f)
        if (L::any(face_seen[f]))
            faces |= 1u << item.front_faces[f];
    return faces;
}

template <class L>
unsigned convex_rows_of(const OcclusionItem& item, const RowsJob& job)
{
    if (item.fronts == 3 && item.backs == 3)
        return convex_rows<L, 3, 3>(item, job);
    if (item.fronts == 2 && item.backs == 4)
        return convex_rows<L, 2, 4>(item, job);
    if (item.fronts == 1 && item.backs == 5)
        return convex_rows<L, 1, 5>(item, job);
    // Other meshes: repeating a plane changes neither a least nor a greatest.
    OcclusionItem padded = item;
    for (int f = item.fronts; f < OcclusionItem::kMaxPlanes; ++f) {
        padded.planes_front[f] = item.planes_front[0];
        padded.front_faces[f] = item.front_faces[0];
    }
    for (int g = item.backs; g < OcclusionItem::kMaxPlanes; ++g)
        padded.planes_back[g] = item.planes_back[0];
    return convex_rows<L, OcclusionItem::kMaxPlanes, OcclusionItem::kMaxPlanes>(padded, job);
}

unsigned convex_rows_sse2(const OcclusionItem& item, const RowsJob& job)
{
    return convex_rows_of<OnePixel>(item, job);
}

__attribute__((target("avx2"), flatten)) unsigned convex_rows_avx2(const OcclusionItem& item,
                                                                   const RowsJob& job)
{
    return convex_rows_of<TwoPixels>(item, job);
}

#pragma GCC diagnostic pop

} // namespace

void OcclusionBuffer::begin(const Mat4& view, const Mat4& projection, const std::array<int, 4>& viewport,
                            const std::vector<Vec2>& sample_positions)
{
    items_.clear();
    usable_ = is_plain_perspective(projection) && viewport[2] > 0 && viewport[3] > 0 && !sample_positions.empty() &&
              int(sample_positions.size()) <= kSamples;
    if (!usable_)
        return;
    view_ = view;
    view_projection_ = projection * view;
    eye_planes_ = Mat4(glm::transpose(glm::inverse(glm::dmat4(view))));
    width_ = viewport[2];
    height_ = viewport[3];
    // Window pixel x (from the viewport's left) to the eye ray's x / distance.
    ax_ = float(2.0 / (double(width_) * double(projection[0][0])));
    bx_ = float((double(projection[2][0]) - 1.0) / double(projection[0][0]));
    ay_ = float(2.0 / (double(height_) * double(projection[1][1])));
    by_ = float((double(projection[2][1]) - 1.0) / double(projection[1][1]));
    tiles_x_ = (width_ + kTile - 1) / kTile;
    tiles_y_ = (height_ + kTile - 1) / kTile;
    // Window depth is 0.5 - 0.5 * (p22 + p32 * depth here).
    quantum_ = 4.0f / (16777216.0f * 0.5f * std::fabs(projection[3][2]));
    for (int s = 0; s < kSamples; ++s) {
        const Vec2& at = sample_positions[size_t(s) % sample_positions.size()];
        offset_x_[s] = at.x;
        offset_y_[s] = at.y;
    }

    two_pixels_ = simd_uses_avx2();
    const size_t pixels = size_t(tiles_x_) * size_t(tiles_y_) * kTile * kTile;
    if (depth_.size() != pixels * kSamples) {
        depth_.assign(pixels * kSamples, 0.0f);
        tile_frame_.assign(size_t(tiles_x_) * size_t(tiles_y_), 0);
        tile_farthest_.assign(tile_frame_.size(), 0.0f);
        tile_stale_.assign(tile_frame_.size(), 0);
        frame_ = 0;
    }
    ++frame_;
}

int OcclusionBuffer::add_convex(const Vec4* planes, int plane_count, const Vec3* corners, int corner_count)
{
    // The rest is filled in by prepare.
    items_.emplace_back();
    Item& item = items_.back();
    item.planes = planes;
    item.plane_count = plane_count;
    item.corners = corners;
    item.corner_count = corner_count;
    return int(items_.size()) - 1;
}

int OcclusionBuffer::add_sphere(const Vec3& centre, float radius)
{
    items_.emplace_back();
    Item& item = items_.back();
    item.planes = nullptr;
    item.corners = nullptr;
    item.plane_count = item.corner_count = 0;
    item.centre = centre;
    item.radius = radius;
    return int(items_.size()) - 1;
}

bool OcclusionBuffer::project_rect(const Vec3* corners, int corner_count, Rect& rect, float& nearest,
                                   Vec2* on_window) const
{
    const __m128 c0 = _mm_loadu_ps(&view_projection_[0][0]), c1 = _mm_loadu_ps(&view_projection_[1][0]);
    const __m128 c2 = _mm_loadu_ps(&view_projection_[2][0]), c3 = _mm_loadu_ps(&view_projection_[3][0]);
    const __m128 to_window = _mm_setr_ps(0.5f * float(width_), 0.5f * float(height_), 0.0f, 0.0f);
    __m128 lo = _mm_set1_ps(INFINITY), hi = _mm_set1_ps(-INFINITY);
    float farthest_w = INFINITY;
    for (int i = 0; i < corner_count; ++i) {
        const Vec3& p = corners[i];
        const __m128 clip = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, _mm_set1_ps(p.x)), _mm_mul_ps(c1, _mm_set1_ps(p.y))),
                                       _mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(p.z)), c3));
        const __m128 w = _mm_shuffle_ps(clip, clip, _MM_SHUFFLE(3, 3, 3, 3));
        const float w0 = _mm_cvtss_f32(w);
        if (!(w0 > 0.0f))
            return false;
        farthest_w = std::min(farthest_w, w0);
        // (x / w + 1) * width / 2, and the same for y.
        const __m128 at = _mm_mul_ps(_mm_add_ps(_mm_div_ps(clip, w), _mm_set1_ps(1.0f)), to_window);
        lo = _mm_min_ps(lo, at);
        hi = _mm_max_ps(hi, at);
        if (on_window != nullptr) {
            float xy[4];
            _mm_storeu_ps(xy, at);
            on_window[i] = Vec2(xy[0], xy[1]);
        }
    }
    nearest = 1.0f / farthest_w;
    float lows[4], highs[4];
    _mm_storeu_ps(lows, lo);
    _mm_storeu_ps(highs, hi);
    const float lo_x = lows[0], lo_y = lows[1], hi_x = highs[0], hi_y = highs[1];
    const float margin = kOutlineMargin;
    if (!(lo_x - margin < float(width_) && lo_y - margin < float(height_) && hi_x + margin >= 0.0f &&
          hi_y + margin >= 0.0f))
        return false;
    rect.x0 = std::max(0, int(std::floor(lo_x - margin)));
    rect.y0 = std::max(0, int(std::floor(lo_y - margin)));
    rect.x1 = std::min(width_ - 1, int(std::floor(hi_x + margin)));
    rect.y1 = std::min(height_ - 1, int(std::floor(hi_y + margin)));
    return rect.x0 <= rect.x1 && rect.y0 <= rect.y1;
}

void OcclusionBuffer::prepare(Item& item) const
{
    item.whole = false;
    if (item.planes == nullptr) {
        Vec3 corners[8];
        for (int i = 0; i < 8; ++i)
            corners[i] = item.centre + item.radius * Vec3((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f,
                                                          (i & 4) ? 1.0f : -1.0f);
        const float distance = (view_projection_ * Vec4(item.centre, 1.0f)).w - item.radius;
        float unused = 0.0f;
        if (!(distance > 0.0f) || !project_rect(corners, 8, item.rect, unused, nullptr))
            return;
        item.nearest = 1.0f / distance;
        item.centre_eye = Vec3(view_ * Vec4(item.centre, 1.0f));
        // Widened by a 64th of a pixel at its distance: rounding of the
        // impostor's rays.
        const float widened = item.radius + kPositionMargin * glm::length(item.centre_eye) * ax_;
        item.beyond_squared = glm::dot(item.centre_eye, item.centre_eye) - widened * widened;
        item.whole = item.beyond_squared > 0.0f;
        return;
    }
    Vec2 on_window[Item::kMaxCorners];
    if (item.plane_count > kMaxPlanes || item.corner_count > Item::kMaxCorners ||
        !project_rect(item.corners, item.corner_count, item.rect, item.nearest, on_window))
        return;
    // Rows are cut to the outline on wide items only, where it pays.
    item.outline_count = item.rect.x1 - item.rect.x0 >= kSpansFrom
                             ? convex_outline(on_window, item.corner_count, item.outline)
                             : 0;
    // Each face's depth over the window from the rectangle's corner; the eye
    // enters the mesh through the farthest front face and leaves through the
    // nearest back face, so a sample's ray meets the mesh where the least
    // front depth exceeds the greatest back depth, at that least front depth.
    item.fronts = item.backs = 0;
    float front_slope = 0.0f, back_slope = 0.0f;
    const __m128 e0 = _mm_loadu_ps(&eye_planes_[0][0]), e1 = _mm_loadu_ps(&eye_planes_[1][0]);
    const __m128 e2 = _mm_loadu_ps(&eye_planes_[2][0]), e3 = _mm_loadu_ps(&eye_planes_[3][0]);
    for (int p = 0; p < item.plane_count; ++p) {
        const Vec4& world = item.planes[p];
        const __m128 xy = _mm_add_ps(_mm_mul_ps(e0, _mm_set1_ps(world.x)), _mm_mul_ps(e1, _mm_set1_ps(world.y)));
        const __m128 zw = _mm_add_ps(_mm_mul_ps(e2, _mm_set1_ps(world.z)), _mm_mul_ps(e3, _mm_set1_ps(world.w)));
        float eye[4];
        _mm_storeu_ps(eye, _mm_add_ps(xy, zw));
        // The eye in a face's plane: that face's depth has no bound.
        if (std::fabs(eye[3]) < 1e-6f)
            return;
        const float inverse = -1.0f / eye[3];
        const float a = eye[0] * ax_ * inverse, b = eye[1] * ay_ * inverse;
        const float c =
            (eye[0] * bx_ + eye[1] * by_ - eye[2]) * inverse + a * float(item.rect.x0) + b * float(item.rect.y0);
        const Item::PixelPlane plane{a, b, c};
        const float slope = std::fabs(a) + std::fabs(b);
        if (eye[3] > 0.0f) {
            item.front_faces[item.fronts] = std::uint8_t(p);
            item.planes_front[item.fronts++] = plane;
            front_slope = std::max(front_slope, slope);
        } else {
            item.planes_back[item.backs++] = plane;
            back_slope = std::max(back_slope, slope);
        }
    }
    if (item.fronts == 0 || item.backs == 0)
        return;
    item.inside_margin = kPositionMargin * (front_slope + back_slope);
    item.depth_margin = kPositionMargin * front_slope + quantum_;
    item.face_margin = 2.0f * kPositionMargin * front_slope;
    item.whole = true;
}

void OcclusionBuffer::resolve(WorkerPool* pool)
{
    const int count = int(items_.size());
    shown_.assign(items_.size(), 0xff);
    hidden_faces_.assign(items_.size(), 0);
    if (!usable_ || count == 0)
        return;
    // Work is handed out in pieces to whichever thread asks next, so that a
    // thread the system holds back delays the frame by one piece only.
    const int threads = pool != nullptr ? std::max(1, pool->worker_count()) : 1;
    constexpr int kPrepareChunk = 256;
    std::atomic<int> next_chunk{0};
    auto prepare_chunks = [this, count, &next_chunk](int) {
        for (int chunk = next_chunk++; chunk * kPrepareChunk < count; chunk = next_chunk++) {
            const int end = std::min(count, (chunk + 1) * kPrepareChunk);
            for (int i = chunk * kPrepareChunk; i < end; ++i) {
                // The corners lie in the order of the scene, not of distance.
                if (i + 4 < end && items_[size_t(i + 4)].corners != nullptr)
                    __builtin_prefetch(items_[size_t(i + 4)].corners);
                prepare(items_[size_t(i)]);
            }
        }
    };
    if (pool != nullptr)
        pool->run(prepare_chunks, {});
    else
        prepare_chunks(0);

    // Each row of tiles is drawn by one thread, its items in order.
    if (tile_rows_.size() != size_t(tiles_y_))
        tile_rows_.assign(size_t(tiles_y_), {});
    for (std::vector<int>& row : tile_rows_)
        row.clear();
    for (int i = 0; i < count; ++i) {
        const Item& item = items_[size_t(i)];
        if (item.whole)
            for (int ty = item.rect.y0 / kTile; ty <= item.rect.y1 / kTile; ++ty)
                tile_rows_[size_t(ty)].push_back(i);
    }
    std::atomic<int> next_row{0};
    thread_shown_.assign(items_.size() * size_t(threads), 0);
    auto draw_tile_rows = [this, &next_row](int t) {
        for (int ty = next_row++; ty < tiles_y_; ty = next_row++)
            draw_tile_row(ty, &thread_shown_[size_t(t) * items_.size()]);
    };
    if (pool != nullptr)
        pool->run(draw_tile_rows, {});
    else
        draw_tile_rows(0);
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (!item.whole)
            continue;
        unsigned shown = 0;
        for (int t = 0; t < threads; ++t)
            shown |= thread_shown_[size_t(t) * items_.size() + i];
        shown_[i] = std::uint8_t(shown);
        if (item.planes != nullptr && shown != 0) {
            unsigned fronts = 0;
            for (int f = 0; f < item.fronts; ++f)
                fronts |= 1u << item.front_faces[f];
            hidden_faces_[i] = std::uint8_t(fronts & ~shown);
        }
    }
}

void OcclusionBuffer::draw_tile_row(int ty, std::uint8_t* shown)
{
    const int y0 = ty * kTile, y1 = std::min(height_, y0 + kTile) - 1;
    for (int i : tile_rows_[size_t(ty)]) {
        const Item& item = items_[size_t(i)];
        const unsigned faces = item.planes != nullptr ? draw_item(item, y0, y1) : sphere_shows(item, y0, y1) ? 1u : 0u;
        shown[i] |= std::uint8_t(faces);
    }
}

bool OcclusionBuffer::tile_hides(int tile, float bound)
{
    if (tile_frame_[size_t(tile)] != frame_)
        return false;
    // Drawing only brings depths nearer: a farthest depth found before still
    // bounds the tile's.
    if (tile_farthest_[size_t(tile)] > bound)
        return true;
    if (tile_stale_[size_t(tile)] == 0)
        return false;
    const int tx = tile % tiles_x_, ty = tile / tiles_x_;
    const int x_end = std::min(width_, (tx + 1) * kTile), y_end = std::min(height_, (ty + 1) * kTile);
    // Four chains of minima, not one: each waits on the one before.
    __m128 a = _mm_set1_ps(INFINITY), b = a, c = a, d = a;
    for (int y = ty * kTile; y < y_end; ++y) {
        const float* depth = pixel(tx * kTile, y);
        int x = tx * kTile;
        for (; x + 4 <= x_end; x += 4, depth += 4 * kSamples) {
            a = _mm_min_ps(a, _mm_loadu_ps(depth));
            b = _mm_min_ps(b, _mm_loadu_ps(depth + kSamples));
            c = _mm_min_ps(c, _mm_loadu_ps(depth + 2 * kSamples));
            d = _mm_min_ps(d, _mm_loadu_ps(depth + 3 * kSamples));
        }
        for (; x < x_end; ++x, depth += kSamples)
            a = _mm_min_ps(a, _mm_loadu_ps(depth));
    }
    const __m128 farthest = _mm_min_ps(_mm_min_ps(a, b), _mm_min_ps(c, d));
    float lanes[4];
    _mm_storeu_ps(lanes, farthest);
    tile_farthest_[size_t(tile)] = std::min({lanes[0], lanes[1], lanes[2], lanes[3]});
    tile_stale_[size_t(tile)] = 0;
    return tile_farthest_[size_t(tile)] > bound;
}

bool OcclusionBuffer::hidden_by_tiles(const Rect& rect, int y0, int y1, float nearest)
{
    const float bound = nearest * (1.0f + kDepthMargin) + quantum_;
    for (int ty = std::max(rect.y0, y0) / kTile; ty <= std::min(rect.y1, y1) / kTile; ++ty)
        for (int tx = rect.x0 / kTile; tx <= rect.x1 / kTile; ++tx)
            if (!tile_hides(ty * tiles_x_ + tx, bound))
                return false;
    return true;
}

void OcclusionBuffer::touch_tile(int tile)
{
    if (tile_frame_[size_t(tile)] != frame_) {
        float* first = &depth_[size_t(tile) * kTile * kTile * kSamples];
        std::fill(first, first + kTile * kTile * kSamples, 0.0f);
        tile_frame_[size_t(tile)] = frame_;
        tile_farthest_[size_t(tile)] = 0.0f;
    }
    tile_stale_[size_t(tile)] = 1;
}

unsigned OcclusionBuffer::draw_item(const Item& item, int y0, int y1)
{
    // The row's tiles in which the item lies wholly behind what is drawn are
    // skipped; the others are drawn in runs.
    const float bound = item.nearest * (1.0f + kDepthMargin) + quantum_;
    const int ty = y0 / kTile, last = item.rect.x1 / kTile;
    unsigned shown = 0;
    int run_from = -1;
    for (int tx = item.rect.x0 / kTile; tx <= last + 1; ++tx) {
        const bool open = tx <= last && !tile_hides(ty * tiles_x_ + tx, bound);
        if (open) {
            touch_tile(ty * tiles_x_ + tx);
            if (run_from < 0)
                run_from = tx;
        } else if (run_from >= 0) {
            shown |= draw_rows(item, y0, y1, std::max(item.rect.x0, run_from * kTile),
                               std::min(item.rect.x1, tx * kTile - 1));
            run_from = -1;
        }
    }
    return shown;
}

unsigned OcclusionBuffer::draw_rows(const Item& item, int y0, int y1, int x0, int x1)
{
    const RowsJob job{std::max(item.rect.y0, y0), std::min(item.rect.y1, y1), x0, x1, depth_.data(),
                      tiles_x_, offset_x_, offset_y_, item.outline_count > 0};
    return two_pixels_ ? convex_rows_avx2(item, job) : convex_rows_sse2(item, job);
}

bool OcclusionBuffer::sphere_shows(const Item& item, int y0, int y1)
{
    if (hidden_by_tiles(item.rect, y0, y1, item.nearest))
        return false;
    const int rows_from = std::max(item.rect.y0, y0), rows_to = std::min(item.rect.y1, y1);
    // A tile not drawn in this frame hides nothing (and holds an old frame).
    for (int ty = rows_from / kTile; ty <= rows_to / kTile; ++ty)
        for (int tx = item.rect.x0 / kTile; tx <= item.rect.x1 / kTile; ++tx)
            if (tile_frame_[size_t(ty * tiles_x_ + tx)] != frame_)
                return true;
    // The ray of each sample against the sphere: may it meet the sphere in
    // front of what is drawn there?
    const __m128 cx = _mm_set1_ps(item.centre_eye.x), cy = _mm_set1_ps(item.centre_eye.y);
    const __m128 cz = _mm_set1_ps(item.centre_eye.z), beyond = _mm_set1_ps(item.beyond_squared);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 nearer = _mm_set1_ps(1.0f + kDepthMargin), quantum = _mm_set1_ps(quantum_);
    const __m128 offset_x = _mm_loadu_ps(offset_x_), offset_y = _mm_loadu_ps(offset_y_);
    for (int y = rows_from; y <= rows_to; ++y) {
        // The ray (ux, uy, -1) in eye space, whose length along the view axis is its parameter.
        const __m128 uy = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(ay_), _mm_add_ps(offset_y, _mm_set1_ps(float(y)))),
                                     _mm_set1_ps(by_));
        for (int x = item.rect.x0; x <= item.rect.x1; ++x) {
            const __m128 ux = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(ax_), _mm_add_ps(offset_x, _mm_set1_ps(float(x)))),
                                         _mm_set1_ps(bx_));
            const __m128 length_squared = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy)), one);
            const __m128 along = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(ux, cx), _mm_mul_ps(uy, cy)), cz);
            const __m128 discriminant =
                _mm_sub_ps(_mm_mul_ps(along, along), _mm_mul_ps(length_squared, beyond));
            const __m128 meets = _mm_and_ps(_mm_cmpge_ps(discriminant, zero), _mm_cmpgt_ps(along, zero));
            // 1 / t at the near hit, t = (along - sqrt(discriminant)) / length_squared.
            const __m128 first = _mm_sub_ps(along, _mm_sqrt_ps(_mm_max_ps(discriminant, zero)));
            const __m128 depth = _mm_div_ps(length_squared, _mm_max_ps(first, _mm_set1_ps(1e-30f)));
            const __m128 in_front =
                _mm_cmpge_ps(_mm_add_ps(_mm_mul_ps(depth, nearer), quantum), _mm_loadu_ps(pixel(x, y)));
            if (_mm_movemask_ps(_mm_and_ps(meets, in_front)) != 0)
                return true;
        }
    }
    return false;
}
