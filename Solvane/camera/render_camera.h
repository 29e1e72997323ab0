#pragma once
// Standalone cameras for images rendered without a viewer, framed as the
// viewer frames its own: scene radius 10 around the origin.

namespace qglviewer {
class Camera;
class Vec;
} // namespace qglviewer

// The size the viewer's camera has while the viewer frames the scene at
// start-up: the widget's size at construction, before the window gets its
// own (the camera learns that on the first resize, after the framing).
const int kStartUpFramingWidth = 640;
const int kStartUpFramingHeight = 480;

// The viewer's start-up view, bit for bit, for an image of this size.
void frame_start_up_view(qglviewer::Camera& camera, int width, int height);

// At eye, looking at target, turned so that up points up; the clipping
// planes follow from the same scene sphere, and the view is not re-framed.
void place_at_eye(qglviewer::Camera& camera, int width, int height, const qglviewer::Vec& eye,
                  const qglviewer::Vec& target, const qglviewer::Vec& up);
