#pragma once
// The first level of shading of a run of up to eight primary hits at once,
// in AVX2: lane i gives bit for bit what shading.h's scalar functions give
// hit i. Deeper levels stay scalar. Needs AVX2 (simd_uses_avx2()).

#include <cstdint>

#include "Solvane/scene/shading.h"

// Hits of a run shaded together: one AVX2 register of floats.
constexpr int kShadingLanes = 8;

// For i < count (at most kShadingLanes): found[i] = complete_surface(posLum,
// hits[i]), and where found geometry[i] = geometry_of(hits[i]).
void complete_run_surfaces_avx2(const Vec3& posLum, SurfaceHit hits[], int count, bool found[],
                                SurfaceGeometry geometry[]);

// For i < count: out[i] = shade_lit_surface(..., hits[i], geometry[i],
// sha[i], 0) where found[i], black elsewhere.
void depth0_run_colours_avx2(const SurfaceHit hits[], const SurfaceGeometry geometry[], const bool found[],
                             const float sha[], int count, Vec3 out[]);

// The same as the image stores it: out[i] = pixel_value(shade_lit_surface(..., hits[i],
// geometry[i], sha[i], 0)) where found[i], the value of black elsewhere.
void depth0_run_pixels_avx2(const SurfaceHit hits[], const SurfaceGeometry geometry[], const bool found[],
                            const float sha[], int count, std::uint32_t out[]);
