#pragma once
// The ray pencils that one image can use, made for its camera and light.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/index/ray_pencil.h"
#include "Solvane/support/simd_support.h"

struct CameraSnapshot;

// The pencils of one image: the primary rays through the eye of a
// perspective camera, the shadow rays through the light, and the rays the
// largest flat mirror of the scene reflects, through the eye's image in it.
// A scene of many primitives next to the image's pixels gets only the eye's,
// and one of more primitives than half its pixels none.
class ImagePencils
{
public:
    // Picks and makes them. `depth` is the image's: without reflections the
    // mirror's pencil would go unused.
    ImagePencils(const SceneIndex& index, const CameraSnapshot& camera, int width, int height, const Vec3& light,
                 int depth);

    // Only picks them: make then makes them, on as many threads at once as call it.
    struct Deferred
    {
    };
    ImagePencils(const SceneIndex& index, const CameraSnapshot& camera, int width, int height, const Vec3& light,
                 int depth, Deferred);
    ~ImagePencils();

    // Threads that can share the making of the largest pencils.
    static constexpr int kMakers = 3;

    std::size_t pencil_count() const { return parts_.size(); }
    // Makes the pencils, the eye's first, sharing the work with every
    // thread that calls it meanwhile, and returns once each is made or left
    // out. Each is published as soon as it is made: from then on the queries
    // below use it, on any thread, while the others are still being made.
    // Once `abandon` turns true the making stops soon and leaves the pencils
    // not yet made out, as it does when memory runs out.
    void make(const std::atomic<bool>* abandon = nullptr);

    // False, like the pencils themselves, for rays left to the index; a
    // pencil not yet published leaves its rays too.
    bool closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        if (eye_answers(P, V, I))
            return true;
        const RayPencil* mirror = mirror_near(P);
        return mirror != nullptr && mirror->closest_hit(P, V, I);
    }
    // closest_hit(), or the index's search for a ray the pencils leave.
    void closest_hit_or_index(const Vec3& P, const Vec3& V, Inter& I) const
    {
        if (eye_answers(P, V, I))
            return;
        if (const RayPencil* mirror = mirror_near(P))
            mirror->closest_hit_or_index(P, V, I);
        else
            index_.closest_hit(P, V, I);
    }
    bool shadow(const Vec3& P, const Vec3& L, float& sha) const
    {
        const RayPencil* light = light_ready_.load(std::memory_order_acquire);
        return light != nullptr && light->shadow(P, L, sha);
    }

    // The light's pencil once published, else null.
    const RayPencil* light_ready() const { return light_ready_.load(std::memory_order_acquire); }

    // Up to RayPencil::kPacketRays primary rays at once through the eye's
    // pencil, when it is published and the AVX2 path runs (false
    // otherwise): bit i of `answered` is set when I[i] holds ray i's answer;
    // the others, untouched, are left to closest_hit.
    bool closest_hits(const Vec3 P[], const Vec3 V[], int count, InterLanes I, int& answered) const
    {
        const RayPencil* eye = eye_ready_.load(std::memory_order_acquire);
        if (eye == nullptr || !simd_uses_avx2())
            return false;
        answered = eye->closest_packet_avx2(P, V, count, I);
        return true;
    }
    // Up to RayPencil::kPacketRays shadow rays at once, when the light's
    // pencil is published and the AVX2 path runs (false otherwise): bit i
    // of `answered` is set when sha[i] holds ray i's answer, the others are
    // left to the index.
    bool shadows(const Vec3 P[], const Vec3 L[], int count, float sha[], int& answered) const
    {
        const RayPencil* light = light_ready_.load(std::memory_order_acquire);
        if (light == nullptr || !simd_uses_avx2())
            return false;
        answered = light->shadow_packet_avx2(P, L, count, sha);
        return true;
    }

    const RayPencil* eye() const { return eye_.get(); }
    const RayPencil* light() const { return light_.get(); }
    const RayPencil* mirror() const { return mirror_.get(); }

private:
    // The eye's pencil's answer, when it is published and takes the ray.
    bool eye_answers(const Vec3& P, const Vec3& V, Inter& I) const
    {
        const RayPencil* eye = eye_ready_.load(std::memory_order_acquire);
        return eye != nullptr && eye->may_hold_origin(P) && eye->closest_hit(P, V, I);
    }
    // The mirror's pencil, when it is published and rays from P may be its.
    const RayPencil* mirror_near(const Vec3& P) const
    {
        const RayPencil* mirror = mirror_ready_.load(std::memory_order_acquire);
        return mirror != nullptr && mirror->may_hold_origin(P) ? mirror : nullptr;
    }

    enum class Part { eye, light, mirror };
    // A pencil's making as the threads share it: the slices of its step in
    // progress handed out one by one.
    struct Making
    {
        Part part;
        std::unique_ptr<RayPencil::Making> steps; // null until a thread starts it
        int next_slice = 0;
        int slices_done = 0;
        bool closing = false;
        bool over = false;
    };

    std::unique_ptr<RayPencil::Making> start_making(Part part) const;
    std::unique_ptr<RayPencil::Making> eye_making() const;
    std::unique_ptr<RayPencil::Making> light_making() const;
    std::unique_ptr<RayPencil::Making> mirror_making() const;
    // Under mutex_: a making with a slice to hand out, or null.
    Making* free_slice(int& slice);
    void end_making(Making& m);

    const SceneIndex& index_;
    CameraSnapshot camera_;
    int width_, height_;
    Vec3 light_position_;
    Vec3 eye_position_{0.0f};
    std::vector<Part> parts_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Making> makings_;

    // Written only by the thread that ends each making; read by the queries
    // only through its published pointer.
    std::unique_ptr<RayPencil> eye_;
    std::unique_ptr<RayPencil> light_;
    std::unique_ptr<RayPencil> mirror_;
    std::atomic<const RayPencil*> eye_ready_{nullptr};
    std::atomic<const RayPencil*> light_ready_{nullptr};
    std::atomic<const RayPencil*> mirror_ready_{nullptr};
};
