#pragma once
// A depth buffer on the CPU at the GL's own sample positions, for leaving out
// of a frame the primitives that no sample would show. Convex meshes are drawn
// into it in the order given (nearest first pays best); a primitive is hidden
// when at every sample it could cover, something drawn before lies in front
// of it. Every test leans toward "may show" by margins wider than the GL's
// rounding of positions and depths, so leaving out what it hides changes no
// pixel.
//
// Depths are kept as 1 / (eye distance along the view axis), which is affine
// in window coordinates over each plane, so a face's depth at a sample is a
// sum of steps; larger is nearer. Each row of 8 x 8 tiles is drawn by one
// thread of a pool, its items in order; a tile remembers its farthest depth,
// so that an item behind it is passed over without a look at its samples.

#include <array>
#include <cstdint>
#include <vector>

#include "Solvane/matrices.h"

class WorkerPool;

// What the buffer knows of one item of a frame (its own business).
struct OcclusionItem
{
    static constexpr int kMaxPlanes = 8;
    static constexpr int kMaxCorners = 16;
    // Left unset: the buffer sets what it reads, item by item.
    OcclusionItem() {}

    struct Rect
    {
        int x0, y0, x1, y1;  // inclusive, in the viewport's pixels
    };
    // A plane's depth over the window: a * x + b * y + c, in pixels from the
    // rectangle's corner.
    struct PixelPlane
    {
        float a, b, c;
    };

    const Vec4* planes;  // null for a sphere
    const Vec3* corners;
    int plane_count, corner_count;
    Vec3 centre;
    float radius;
    // A sphere's, made when the frame is resolved: its centre in eye space
    // and the square of its distance less that of its (widened) radius.
    Vec3 centre_eye;
    float beyond_squared;
    // Made when the frame is resolved.
    bool whole;  // false: may show, nothing to draw
    Rect rect;
    float nearest;
    int fronts, backs;
    float inside_margin, depth_margin;
    float face_margin;  // how far a front face's depth may pass the least and still be the face seen
    std::uint8_t front_faces[kMaxPlanes];  // which of planes each front plane is
    PixelPlane planes_front[kMaxPlanes];
    PixelPlane planes_back[kMaxPlanes];
    int outline_count;  // the convex outline on the window, on wide items only
    Vec2 outline[kMaxCorners];
};

class OcclusionBuffer
{
public:
    static constexpr int kSamples = 4;  // the lanes of one pixel
    static constexpr int kTile = 8;     // pixels a side
    static constexpr int kMaxPlanes = OcclusionItem::kMaxPlanes;

    // One frame: a perspective camera, the viewport (x, y, width, height) and
    // the positions of the framebuffer's samples inside a pixel (y upward), at
    // most kSamples of them. Anything else leaves the buffer unusable, and then
    // everything may show. Forgets the items of the frame before.
    void begin(const Mat4& view, const Mat4& projection, const std::array<int, 4>& viewport,
               const std::vector<Vec2>& sample_positions);

    bool usable() const { return usable_; }

    // Items of the frame, numbered from 0 in the order added; every convex
    // mesh before every sphere. The pointers must stay valid until resolve.
    // A convex mesh wholly behind the near plane: its outward world planes
    // and its corners (more than OcclusionItem's room: it may show, and hides
    // nothing); it hides what lies behind it.
    int add_convex(const Vec4* planes, int plane_count, const Vec3* corners, int corner_count);
    // A world sphere wholly behind the near plane: hides nothing.
    int add_sphere(const Vec3& centre, float radius);

    // Draws the items, on the pool's workers when there is a pool, else here.
    void resolve(WorkerPool* pool);
    // Whether the item may show at some sample.
    bool may_show(int item) const { return shown_[size_t(item)] != 0; }
    // Of a convex mesh that may show, the faces toward the eye (bit p for
    // planes[p]) that show at no sample: where it shows, another face is seen.
    std::uint8_t hidden_faces(int item) const { return hidden_faces_[size_t(item)]; }

private:
    using Item = OcclusionItem;
    using Rect = OcclusionItem::Rect;

    void prepare(Item& item) const;
    bool project_rect(const Vec3* corners, int corner_count, Rect& rect, float& nearest, Vec2* on_window) const;
    // Adds to shown the faces (bit p for planes[p]; bit 0 for a sphere) of
    // the items that may show in row ty of tiles.
    void draw_tile_row(int ty, std::uint8_t* shown);
    unsigned draw_item(const Item& item, int y0, int y1);
    unsigned draw_rows(const Item& item, int y0, int y1, int x0, int x1);
    bool sphere_shows(const Item& item, int y0, int y1);
    bool hidden_by_tiles(const Rect& rect, int y0, int y1, float nearest);
    // Before drawing in a tile: clears it if the frame has not drawn in it
    // yet, and leaves its farthest depth to be found again.
    void touch_tile(int tile);
    // Whether everything drawn in the tile is nearer than bound.
    bool tile_hides(int tile, float bound);
    // The depths of a pixel's samples: tile by tile, each row by row, rows from
    // the bottom; tiles on the edges are whole too.
    float* pixel(int x, int y)
    {
        const size_t tile = size_t(y / kTile) * size_t(tiles_x_) + size_t(x / kTile);
        return &depth_[(tile * kTile * kTile + size_t(y % kTile * kTile + x % kTile)) * kSamples];
    }

    bool usable_ = false;
    Mat4 view_{1.0f};
    Mat4 view_projection_{1.0f};
    Mat4 eye_planes_{1.0f};  // transposed inverse view: world planes to eye planes
    float ax_ = 0.0f, bx_ = 0.0f, ay_ = 0.0f, by_ = 0.0f;  // window pixel to eye ray slope
    int width_ = 0, height_ = 0;
    float quantum_ = 0.0f;  // a few steps of the GL's depth buffer, as a depth here
    float offset_x_[kSamples] = {}, offset_y_[kSamples] = {};

    std::vector<Item> items_;
    std::vector<std::uint8_t> shown_;  // faces of each item that may show, as draw_tile_row has them
    std::vector<std::uint8_t> hidden_faces_;
    std::vector<std::uint8_t> thread_shown_;  // items_.size() a thread
    std::vector<std::vector<int>> tile_rows_;  // the items in each row of tiles, in order

    std::vector<float> depth_;
    bool two_pixels_ = false;  // AVX2 kernels
    int tiles_x_ = 0, tiles_y_ = 0;
    std::uint32_t frame_ = 0;
    std::vector<std::uint32_t> tile_frame_;  // the frame a tile was last cleared in
    std::vector<float> tile_farthest_;        // its farthest depth, or a bound on it when stale
    std::vector<std::uint8_t> tile_stale_;
};
