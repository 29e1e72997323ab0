#include "Solvane/camera/render_camera.h"

#include <QGLViewer/camera.h>

namespace {

void frame_scene_sphere(qglviewer::Camera& camera, int width, int height)
{
    camera.setScreenWidthAndHeight(width, height);
    camera.setSceneRadius(10.0);
    camera.setSceneCenter(qglviewer::Vec(0.0, 0.0, 0.0));
}

} // namespace

void frame_start_up_view(qglviewer::Camera& camera, int width, int height)
{
    // The viewer's camera is framed twice: by the library's constructor with
    // scene radius 1, then by the viewer's initialisation with radius 10.
    // A framing moves the camera by a difference from where it stood, which
    // rounds otherwise than placing it there at once, so both are replayed.
    camera.setScreenWidthAndHeight(kStartUpFramingWidth, kStartUpFramingHeight);
    camera.setSceneRadius(1.0);
    camera.setSceneCenter(qglviewer::Vec(0.0, 0.0, 0.0));
    camera.showEntireScene();
    frame_scene_sphere(camera, kStartUpFramingWidth, kStartUpFramingHeight);
    camera.showEntireScene();
    camera.setScreenWidthAndHeight(width, height);
}

void place_at_eye(qglviewer::Camera& camera, int width, int height, const qglviewer::Vec& eye,
                  const qglviewer::Vec& target, const qglviewer::Vec& up)
{
    frame_scene_sphere(camera, width, height);
    // The up vector first: looking at the target then keeps it in the view's
    // vertical plane, where the other order would tilt the view again.
    camera.setPosition(eye);
    camera.setUpVector(up);
    camera.lookAt(target);
}
