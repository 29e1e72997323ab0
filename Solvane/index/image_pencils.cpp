#include "Solvane/index/image_pencils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/index/index_view.h"
#include "Solvane/support/thread_group.h"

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

// Runs a job on a helper thread, or here when none can start. A job that
// runs out of memory calls its `give_up` instead of finishing.
template <class Job, class GiveUp>
void run_helper(ThreadGroup& helpers, Job job, GiveUp give_up)
{
    auto guarded = [job, give_up] {
        try {
            job();
        } catch (const std::bad_alloc&) {
            give_up();
        }
    };
    if (!helpers.start(guarded))
        guarded();
}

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

    // The light's and the mirror's pencils are made on threads of their own
    // meanwhile, or here when a thread cannot start.
    Vec3 eye;
    const bool has_eye = width > 0 && height > 0 && eye_of(camera, eye);
    auto make_light = [this, &index, &scene, light] {
        // Shadow rays start on primitives and have unit directions.
        light_ = std::make_unique<RayPencil>(index, light, grown(scene, 1e-3f), 0.5f, 2.0f, nullptr);
        if (!light_->usable())
            light_.reset();
    };
    auto make_mirror = [this, &index, &eye] { this->make_mirror(index, eye); };
    ThreadGroup helpers;
    // Only the shadows of an all-opaque scene are answered by the light's pencil.
    if (all_pencils && IndexView(index).shadows_by_opaque_occluders())
        run_helper(helpers, make_light, [this] { light_.reset(); });
    if (all_pencils && has_eye && depth > 0)
        run_helper(helpers, make_mirror, [this] { mirror_.reset(); });
    if (has_eye)
        make_eye(index, camera, width, height, eye);
}

// The near points of the corner rays bound those of all pixels.
void ImagePencils::make_eye(const SceneIndex& index, const CameraSnapshot& camera, int width, int height,
                            const Vec3& eye)
{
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
    eye_ = std::make_unique<RayPencil>(index, eye, grown(origins, 1e-4f), 0.5f * shortest, 2.0f * longest, &view);
    if (!eye_->usable())
        eye_.reset();
}

// The largest of the scene's large flat mirrors whose front the eye sees:
// the rays it reflects, of unit length, pass through the eye's image in its plane.
void ImagePencils::make_mirror(const SceneIndex& index, const Vec3& eye)
{
    const DVec3 at(eye);
    const MirrorFace* best = nullptr;
    for (const MirrorFace& face : IndexView(index).mirror_faces())
        if (glm::dot(at - face.centre, face.normal) > 0.0 && (best == nullptr || face.area > best->area))
            best = &face; // the eye sees its front
    if (best == nullptr)
        return;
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
    mirror_ = std::make_unique<RayPencil>(index, Vec3(apex), grown(origins, 1e-4f), 0.5f, 2.0f, &view);
    if (!mirror_->usable())
        mirror_.reset();
}
