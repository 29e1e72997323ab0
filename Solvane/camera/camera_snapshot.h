#pragma once
// The camera of one image, copied once on the GUI thread. The viewer
// library's getters and its unprojection write shared caches, so the workers
// unproject from this copy instead, with the library's own arithmetic: the
// rays are bit for bit those of qglviewer::Camera::unprojectedCoordinatesOf.

#include "Solvane/matrices.h"

namespace qglviewer {
class Camera;
}

struct CameraSnapshot
{
    // Column-major, as the library hands them out.
    double modelview[16];
    double projection[16];
    // The library's viewport: y runs downward, so its height is negative.
    int viewport[4];
    // Inverse of projection × model-view, computed once for all pixels.
    double inverse[16];
    bool invertible;

    // Refreshes the camera's matrices, as its own getters do.
    static CameraSnapshot of(const qglviewer::Camera& camera);
    // The same view traced at width × height pixels (the device pixels of a
    // HiDPI window, whose camera counts logical ones): the viewport stretched.
    static CameraSnapshot of(const qglviewer::Camera& camera, int width, int height);
    static CameraSnapshot from_matrices(const double modelview[16], const double projection[16],
                                        const int viewport[4]);

    // Window point (pixels from the top left; z 0 on the near plane, 1 on
    // the far plane) to world. A camera without inverse gives NaN.
    void unproject(double x, double y, double z, double world[3]) const;

    // The primary ray of a pixel: from the near plane to the far plane, not normalised.
    void primary_ray(int x, int y, Vec3& origin, Vec3& direction) const;
    // The same through any window point, such as a point inside a pixel; at
    // integer coordinates it is the pixel's ray, bit for bit.
    void primary_ray_through(double x, double y, Vec3& origin, Vec3& direction) const;

    // The model-view matrix narrowed to float, element for element.
    Mat4 modelview_matrix() const;
};
