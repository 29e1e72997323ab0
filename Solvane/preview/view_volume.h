#pragma once
// What a frame's camera can see: its six clipping planes in world space, the
// eye, and the near plane's distance, for choosing primitives and faces on
// the CPU before anything reaches the GL.

#include "Solvane/matrices.h"

class ViewVolume
{
public:
    // A perspective camera's model-view and projection matrices.
    ViewVolume(const Mat4& view, const Mat4& projection);

    // False only when the sphere lies wholly outside one clipping plane.
    bool may_see(const Vec3& centre, float radius) const;

    // Whether the eye lies on the outer side of the plane (n, w): n.x + w = 0.
    bool faces_eye(const Vec4& plane) const { return glm::dot(Vec3(plane), eye_) + plane.w > 0.0f; }

    // Whether a world sphere reaches in front of the near plane, where the
    // batched paths (culled faces, impostors) would be wrong.
    bool reaches_near_plane(const Vec3& centre, float radius) const;

    const Vec3& eye() const { return eye_; }

private:
    Mat4 view_;
    Vec4 planes_[6];
    Vec3 eye_;
    float near_;
};
