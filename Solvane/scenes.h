#pragma once
// The two fixed scenes, built into a tracer's hierarchy without any window
// or OpenGL context, so tests and tools build exactly what the programs show.

#include "Solvane/solvane.h"

// A floor disc and eight Menger sponges with spheres in their holes.
void build_menger_scene(RTracer& rt);

// One cube, one sphere and one cylinder.
void build_basic_scene(RTracer& rt);
