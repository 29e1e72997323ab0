#pragma once
// The process entry shared by both programs: they differ only in the scene
// that the initialisation hook builds.

class RTracer;

using SceneBuilder = void (*)(RTracer&);

int run_viewer(int argc, char** argv, SceneBuilder build_scene);
