#pragma once
// The ray pencils that one image can use, made for its camera and light.

#include <memory>

#include "Solvane/index/ray_pencil.h"

struct CameraSnapshot;

// The pencils of one image: the primary rays through the eye of a
// perspective camera, the shadow rays through the light, and the rays the
// largest flat mirror of the scene reflects, through the eye's image in it.
// A scene of many primitives next to the image's pixels gets only the eye's,
// and one of more primitives than half its pixels none.
class ImagePencils
{
public:
    // `depth` is the image's: without reflections the mirror's pencil would go unused.
    ImagePencils(const SceneIndex& index, const CameraSnapshot& camera, int width, int height, const Vec3& light,
                 int depth);

    bool closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        return (eye_ && eye_->closest_hit(P, V, I)) || (mirror_ && mirror_->closest_hit(P, V, I));
    }
    bool shadow(const Vec3& P, const Vec3& L, float& sha) const { return light_ && light_->shadow(P, L, sha); }

    const RayPencil* eye() const { return eye_.get(); }
    const RayPencil* light() const { return light_.get(); }
    const RayPencil* mirror() const { return mirror_.get(); }

private:
    void make_eye(const SceneIndex& index, const CameraSnapshot& camera, int width, int height, const Vec3& eye);
    void make_mirror(const SceneIndex& index, const Vec3& eye);

    std::unique_ptr<RayPencil> eye_;
    std::unique_ptr<RayPencil> light_;
    std::unique_ptr<RayPencil> mirror_;
};
