#include "Solvane/preview/view_volume.h"

#include "Solvane/preview/bounds.h"

ViewVolume::ViewVolume(const Mat4& view, const Mat4& projection)
    : view_(view), eye_(glm::inverse(view)[3]), near_(near_distance(projection))
{
    // The planes of clip space, w +- x, w +- y, w +- z, pulled back to the world.
    const Mat4 m = projection * view;
    auto row = [&m](int i) { return Vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
    for (int axis = 0; axis < 3; ++axis) {
        planes_[2 * axis] = row(3) + row(axis);
        planes_[2 * axis + 1] = row(3) - row(axis);
    }
    for (Vec4& plane : planes_)
        plane /= glm::length(Vec3(plane));
}

bool ViewVolume::may_see(const Vec3& centre, float radius) const
{
    for (const Vec4& plane : planes_)
        if (glm::dot(Vec3(plane), centre) + plane.w < -radius)
            return false;
    return true;
}

bool ViewVolume::reaches_near_plane(const Vec3& centre, float radius) const
{
    const Vec3 centre_eye(view_ * Vec4(centre, 1.0f));
    // Widened a little, so that rounding never leaves a primitive to a batched
    // path that the GL would clip at the near plane.
    return centre_eye.z + radius * 1.001f + 1e-4f * glm::length(centre_eye) > -near_;
}
