#include "Solvane/index/image_pencils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/index/index_view.h"

namespace {

using DVec3 = glm::dvec3;

WorldBounds grown(const WorldBounds& b, float relative)
{
    const float by = relative * (glm::length(b.hi - b.lo) + glm::length(b.lo) + glm::length(b.hi)) + relative;
    return WorldBounds{b.lo - by, b.hi + by};
}

// Side of the eye pencil's cells, in pixels.
constexpr int kPixelsPerCell = 8;
// A mirror's grid has this many cells a side.
constexpr int kMirrorCells = 128;

// Scenes up to this size get pencils whatever the image size; larger ones
// up to one primitive for so many pixels, and the eye's pencil alone up to
// one for fewer.
constexpr int kAlwaysListedPrimitives = 32768;
constexpr double kPixelsPerPrimitive = 8.0;
constexpr double kPixelsPerEyePrimitive = 2.0;

// The eye of a perspective camera, or false for an orthographic one.
bool eye_of(const CameraSnapshot& camera, Vec3& eye)
{
    if (!camera.invertible || camera.projection[11] == 0.0)
        return false;
    const glm::dvec4 e = glm::inverse(glm::make_mat4(camera.modelview)) * glm::dvec4(0.0, 0.0, 0.0, 1.0);
    eye = Vec3(float(e.x / e.w), float(e.y / e.w), float(e.z / e.w));
    return std::isfinite(eye.x) && std::isfinite(eye.y) && std::isfinite(eye.z);
}

} // namespace

ImagePencils::ImagePencils(const SceneIndex& index, const CameraSnapshot& camera, int width, int height,
                           const Vec3& light, int depth)
    : ImagePencils(index, camera, width, height, light, depth, Deferred{})
{
    make();
}

ImagePencils::ImagePencils(const SceneIndex& index, const CameraSnapshot& camera, int width, int height,
                           const Vec3& light, int depth, Deferred)
    : index_(index), camera_(camera), width_(width), height_(height), light_position_(light)
{
    const WorldBounds& scene = index.scene_bounds();
    if (!(scene.lo.x <= scene.hi.x))
        return;
    // Making the lists costs about as much per primitive as tracing a few
    // pixels saves: a scene much larger than the image is traced without
    // them. The eye's pencil, which most pixels use, pays off sooner.
    const double pixels = double(std::max(width, 0)) * double(std::max(height, 0));
    const double primitives = double(index.primitive_count());
    auto listed_with = [pixels, primitives](double pixels_per_primitive) {
        return primitives <= std::max(double(kAlwaysListedPrimitives), pixels / pixels_per_primitive);
    };
    if (!listed_with(kPixelsPerEyePrimitive))
        return;
    const bool all_pencils = listed_with(kPixelsPerPrimitive);
    const bool has_eye = width > 0 && height > 0 && eye_of(camera, eye_position_);
    // The eye's first: it answers the most rays and takes longest to make.
    if (has_eye)
        parts_.push_back(Part::eye);
    // Only the shadows of an all-opaque scene are answered by the light's pencil.
    if (all_pencils && IndexView(index).shadows_by_opaque_occluders())
        parts_.push_back(Part::light);
    if (all_pencils && has_eye && depth > 0)
        parts_.push_back(Part::mirror);
    makings_.resize(parts_.size());
    for (std::size_t k = 0; k < parts_.size(); ++k)
        makings_[k].part = parts_[k];
}

ImagePencils::~ImagePencils() = default;

// The threads take the slices of the first making that has one free, so
// that the eye's pencil is out first; a thread with none to take waits for
// a step to open, and the one that finishes a step's last slice closes it.
void ImagePencils::make(const std::atomic<bool>* abandon)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        int slice = 0;
        Making* m = free_slice(slice);
        if (m == nullptr) {
            const bool all_over =
                std::all_of(makings_.begin(), makings_.end(), [](const Making& each) { return each.over; });
            if (all_over)
                return;
            changed_.wait(lock);
            continue;
        }
        lock.unlock();
        m->steps->run_slice(slice, abandon);
        lock.lock();
        if (++m->slices_done < m->steps->slices())
            continue;
        m->closing = true;
        lock.unlock();
        m->steps->close_step(abandon);
        const bool over = m->steps->slices() == 0;
        if (over)
            end_making(*m);
        lock.lock();
        m->closing = false;
        m->next_slice = 0;
        m->slices_done = 0;
        m->over = over;
        changed_.notify_all();
    }
}

ImagePencils::Making* ImagePencils::free_slice(int& slice)
{
    for (Making& m : makings_) {
        if (m.over || m.closing)
            continue;
        if (m.steps == nullptr) {
            try {
                m.steps = start_making(m.part);
            } catch (const std::bad_alloc&) {
                m.steps.reset();
            }
            if (m.steps == nullptr || m.steps->slices() == 0) {
                m.over = true; // nothing to make: the index answers its rays
                continue;
            }
        }
        if (m.next_slice < m.steps->slices()) {
            slice = m.next_slice++;
            return &m;
        }
    }
    return nullptr;
}

void ImagePencils::end_making(Making& m)
{
    std::unique_ptr<RayPencil> made = m.steps->take();
    m.steps.reset();
    std::unique_ptr<RayPencil>& kept = m.part == Part::eye ? eye_ : m.part == Part::light ? light_ : mirror_;
    std::atomic<const RayPencil*>& ready =
        m.part == Part::eye ? eye_ready_ : m.part == Part::light ? light_ready_ : mirror_ready_;
    kept = std::move(made);
    ready.store(kept.get(), std::memory_order_release);
}

std::unique_ptr<RayPencil::Making> ImagePencils::start_making(Part part) const
{
    switch (part) {
    case Part::eye: return eye_making();
    case Part::light: return light_making();
    case Part::mirror: return mirror_making();
    }
    return nullptr;
}

// Shadow rays start on primitives and have unit directions.
std::unique_ptr<RayPencil::Making> ImagePencils::light_making() const
{
    return std::make_unique<RayPencil::Making>(index_, light_position_, grown(index_.scene_bounds(), 1e-3f), 0.5f,
                                               2.0f, nullptr);
}

// The near points of the corner rays bound those of all pixels.
std::unique_ptr<RayPencil::Making> ImagePencils::eye_making() const
{
    const CameraSnapshot& camera = camera_;
    const int width = width_, height = height_;
    const Vec3& eye = eye_position_;
    RayPencil::View view{};
    WorldBounds origins;
    float shortest = std::numeric_limits<float>::infinity();
    float longest = 0.0f;
    const int xs[] = {0, width - 1, 0, width - 1};
    const int ys[] = {0, 0, height - 1, height - 1};
    for (int k = 0; k < 4; ++k) {
        Vec3 P, V;
        camera.primary_ray(xs[k], ys[k], P, V);
        origins.grow(WorldBounds{P, P});
        shortest = std::min(shortest, glm::length(V));
        longest = std::max(longest, glm::length(V));
        view.origin_reach = std::max(view.origin_reach, 1.001f * glm::length(P - eye) + 1e-6f);
        view.corners[k] = V;
    }
    Vec3 P, V;
    camera.primary_ray(width / 2, height / 2, P, V);
    shortest = std::min(shortest, glm::length(V));
    view.axis = V;
    view.right = view.corners[1] - view.corners[0];
    view.cells_x = (width + kPixelsPerCell - 1) / kPixelsPerCell;
    view.cells_y = (height + kPixelsPerCell - 1) / kPixelsPerCell;
    // The cells' borders lie midway between pixels, every kPixelsPerCell
    // pixels from the first: a run of pixels from a multiple of that many
    // shares one cell, and its rays walk one list together.
    const double grid_x[] = {-0.5, view.cells_x * kPixelsPerCell - 0.5};
    const double grid_y[] = {-0.5, view.cells_y * kPixelsPerCell - 0.5};
    for (int k = 0; k < 4; ++k) {
        Vec3 through;
        camera.primary_ray_through(grid_x[k % 2], grid_y[k / 2], P, through);
        view.corners[k] = through;
    }
    view.exact_corners = true;
    view.covers = true; // the primary rays come in packets
    return std::make_unique<RayPencil::Making>(index_, eye, grown(origins, 1e-4f), 0.5f * shortest, 2.0f * longest,
                                               &view);
}

// The largest of the scene's large flat mirrors whose front the eye sees:
// the rays it reflects, of unit length, pass through the eye's image in its plane.
std::unique_ptr<RayPencil::Making> ImagePencils::mirror_making() const
{
    const DVec3 at(eye_position_);
    const MirrorFace* best = nullptr;
    for (const MirrorFace& face : IndexView(index_).mirror_faces())
        if (glm::dot(at - face.centre, face.normal) > 0.0 && (best == nullptr || face.area > best->area))
            best = &face; // the eye sees its front
    if (best == nullptr)
        return nullptr;
    const DVec3 apex = at - 2.0 * glm::dot(at - best->centre, best->normal) * best->normal;
    RayPencil::View view{};
    WorldBounds origins;
    for (int k = 0; k < 4; ++k) {
        const DVec3 corner =
            best->centre + ((k & 1) ? best->edge1 : -best->edge1) + ((k & 2) ? best->edge2 : -best->edge2);
        origins.grow(WorldBounds{Vec3(corner), Vec3(corner)});
        view.corners[k] = Vec3(corner - apex);
        view.origin_reach = std::max(view.origin_reach, float(1.001 * glm::length(corner - apex)) + 1e-6f);
    }
    view.axis = Vec3(best->centre - apex);
    view.right = Vec3(best->edge1);
    view.cells_x = kMirrorCells;
    view.cells_y = kMirrorCells;
    return std::make_unique<RayPencil::Making>(index_, Vec3(apex), grown(origins, 1e-4f), 0.5f, 2.0f, &view);
}
