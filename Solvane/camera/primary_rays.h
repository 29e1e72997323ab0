#pragma once
// The primary rays of a run of neighbouring pixels of one row at once.

#include "Solvane/camera/camera_snapshot.h"

// Pixels of a row unprojected together: one AVX2 register of floats.
constexpr int kPrimaryRayLanes = 8;

// origin[i], direction[i] = camera.primary_ray(x0 + i, y) for i < count
// (at most kPrimaryRayLanes), bit for bit. Needs AVX2 (simd_uses_avx2()).
void primary_rays_avx2(const CameraSnapshot& camera, int x0, int y, int count, Vec3 origin[], Vec3 direction[]);
