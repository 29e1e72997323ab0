#include "Solvane/index/slab_ray.h"

void SlabRay::prepare_directions(const Vec3& V)
{
    // A zero or vanishing component becomes a tiny one of the same sign: the
    // slab stays finite (no 0 * inf), and over the parameters a ray of the
    // index can reach the difference is far below the margins.
    const float tiny = 1e-30f;
    for (int c = 0; c < 3; ++c) {
        float v = V[c];
        if (std::fabs(v) < tiny)
            v = std::signbit(v) ? -tiny : tiny;
        inv_dir[c] = 1.0f / v;
    }
}

void SlabRay::broadcast()
{
    for (int c = 0; c < 3; ++c) {
        origin4[c] = _mm_set1_ps(origin[c]);
        inv_dir4[c] = _mm_set1_ps(inv_dir[c]);
    }
    frame_margin4 = _mm_set1_ps(frame_margin);
    quadric_margin4 = _mm_set1_ps(quadric_margin);
}
