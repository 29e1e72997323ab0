#pragma once
// The process entry shared by both programs: they differ only in the scene
// that the initialisation hook builds.

#include <memory>
#include <string>

class ImageSaver;
class LiveView;
class RTracer;
class SceneIndex;
class SimpleViewer;

using SceneBuilder = void (*)(RTracer&);

// The initialisation, draw and key hooks that tie the viewer to the tracer.
// The initialisation builds the scene once, whatever the number of GL
// contexts the viewer goes through; its index is made into `index` after the
// first frame (or at the first image key); Ctrl+S saves the preview through
// preview_saver; `name` prefixes start-up errors and heads the help (H).
// With a live view, R switches to it and back and the digit keys set its depth.
void install_hooks(SimpleViewer& viewer, RTracer& rt, SceneBuilder build_scene, std::unique_ptr<SceneIndex>& index,
                   ImageSaver& preview_saver, const std::string& name, LiveView* live = nullptr);

// `about` is the program's line in its --help.
int run_viewer(int argc, char** argv, SceneBuilder build_scene, const char* about);
