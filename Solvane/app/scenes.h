#pragma once
// The two fixed scenes, built into a tracer's hierarchy without any window
// or OpenGL context, so tests and tools build exactly what the programs show.

#include "Solvane/solvane.h"

// A floor disc and eight Menger sponges with spheres in their holes.
void build_menger_scene(RTracer& rt);

// The same scene with the big sponge at another Menger depth (2 in the
// program), for measuring how tracing grows with the scene.
void build_menger_scene_with_big_sponge(RTracer& rt, int big_depth);

// One cube, one sphere and one cylinder.
void build_basic_scene(RTracer& rt);
