#pragma once
// The per-pixel work of a ray-traced image, one copy for the viewer's
// image windows and for the render tool.

#include <cstdint>

#include "Solvane/matrices.h"

class RTracer;
struct CameraSnapshot;

// 255 × c truncated toward zero; anything that is not a number becomes 0
// rather than an undefined float-to-int conversion.
int channel_8bit(float c);

// Opaque 0xffRRGGBB of a colour with channels in 0..1.
std::uint32_t pixel_value(const Vec3& colour);

// Traces row y of an image of the given width into row, one primary ray per
// pixel at its integer coordinates, with the tracer's depth and light.
void trace_row(RTracer& rt, const CameraSnapshot& camera, int y, int width, std::uint32_t* row);
