/*
 * Turns a camera's matrices into a self-contained value that maps window points back to world
 * space and yields the rays through pixels. Both ways of reading a camera end in from_matrices,
 * which copies the inputs and computes the one inverse that later calls share; those calls are
 * const and read only the copy. A singular matrix product is kept as a flag, and the rays then
 * come out as NaN. Arithmetic stays in double until a result is narrowed to float, and its order
 * matters because results are meant to match bit for bit.
 */
#include "Solvane/camera/camera_snapshot.h"

#include <QGLViewer/camera.h>

#include <limits>

namespace {

// r = a × b in the row-by-row loop order of the library's unprojection; for
// column-major matrices that is b applied after a (projection × model-view).
void multiply(const double a[16], const double b[16], double r[16])
{
    // r must not overlap a or b: entries are written while later ones still need the inputs.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i * 4 + j] = a[i * 4 + 0] * b[0 * 4 + j] + a[i * 4 + 1] * b[1 * 4 + j] + a[i * 4 + 2] * b[2 * 4 + j] +
                           a[i * 4 + 3] * b[3 * 4 + j];
}

// Cofactor inverse, term for term in the library's order: the sums are not
// rearranged, since each rearrangement changes the last bits.
bool invert(const double m[16], double out[16])
{
    // The cofactors go to a local array, so out stays unwritten when the matrix turns out to be
    // singular.
    double inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];

    // Expands along m[0..3], reusing four cofactors from above. For a diagonal of 2, 4, 5, 1,
    // inv[0] is 20 and det is 40, so out[0] becomes 20 × 0.025 = 0.5.
    double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Only an exact zero counts as singular; a nearly singular matrix passes, and so does one
    // whose determinant is NaN.
    if (det == 0.0)
        return false;
    // One reciprocal and sixteen products round differently from sixteen divisions, so this form
    // has to stay for the bits to match.
    det = 1.0 / det;
    for (int i = 0; i < 16; ++i)
        out[i] = inv[i] * det;
    return true;
}

// Homogeneous to world coordinates; NaN when w is 0.
void to_world(const double out[4], double world[3])
{
    // Negative zero compares equal too, so neither sign of zero reaches the divisions.
    if (out[3] == 0.0) {
        world[0] = world[1] = world[2] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    world[0] = out[0] / out[3];
    world[1] = out[1] / out[3];
    world[2] = out[2] / out[3];
}

} // namespace

CameraSnapshot CameraSnapshot::of(const qglviewer::Camera& camera)
{
    double modelview[16];
    double projection[16];
    int viewport[4];
    camera.getModelViewMatrix(modelview);
    camera.getProjectionMatrix(projection);
    camera.getViewport(viewport);
    return from_matrices(modelview, projection, viewport);
}

// The projection stays the camera's own, so width and height need its aspect ratio or the picture
// comes out distorted.
CameraSnapshot CameraSnapshot::of(const qglviewer::Camera& camera, int width, int height)
{
    double modelview[16];
    double projection[16];
    int viewport[4];
    camera.getModelViewMatrix(modelview);
    camera.getProjectionMatrix(projection);
    // Only viewport[0] survives from this call; the other three entries are replaced below.
    camera.getViewport(viewport);
    // The library's viewport is (0, height, width, -height): y runs downward.
    viewport[1] = height;
    viewport[2] = width;
    // With height 1200, row 0 gives (0 - 1200) / -1200 = 1, the top of the view, and row 1200
    // gives 0, the bottom.
    viewport[3] = -height;
    return from_matrices(modelview, projection, viewport);
}

CameraSnapshot CameraSnapshot::from_matrices(const double mv[16], const double pr[16], const int vp[4])
{
    CameraSnapshot s;
    for (int i = 0; i < 16; ++i) {
        s.modelview[i] = mv[i];
        s.projection[i] = pr[i];
    }
    for (int i = 0; i < 4; ++i)
        s.viewport[i] = vp[i];
    double product[16];
    multiply(s.modelview, s.projection, product);
    // On failure s.inverse holds no values, so readers must test invertible first.
    s.invertible = invert(product, s.inverse);
    return s;
}

void CameraSnapshot::unproject(double x, double y, double z, double world[3]) const
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!invertible) {
        world[0] = world[1] = world[2] = nan;
        return;
    }
    // Window to normalised device coordinates, then through the inverse.
    double in[4] = {(x - viewport[0]) / viewport[2], (y - viewport[1]) / viewport[3], z, 1.0};
    // From 0..1 to -1..1: with a viewport of (0, 480, 640, -480), x = 160 gives 0.25 and then
    // -0.5, while y = 120 gives 0.75 and then 0.5.
    in[0] = in[0] * 2 - 1;
    in[1] = in[1] * 2 - 1;
    in[2] = in[2] * 2 - 1;
    double out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = in[0] * inverse[0 * 4 + i] + in[1] * inverse[1 * 4 + i] + in[2] * inverse[2 * 4 + i] +
                 in[3] * inverse[3 * 4 + i];
    to_world(out, world);
}

// unproject at z 0 and 1 with the work they share done once: the window
// coordinates, their products with the inverse, and the products with z,
// which are exact (in[2] is -1 or 1, in[3] is 1). Every sum keeps its order.
void CameraSnapshot::primary_ray(int x, int y, Vec3& origin, Vec3& direction) const
{
    // No half-pixel offset is added: the ray passes through the pixel's integer coordinates, not
    // its centre.
    primary_ray_through(double(x), double(y), origin, direction);
}

void CameraSnapshot::primary_ray_through(double x, double y, Vec3& origin, Vec3& direction) const
{
    double near_point[3];
    double far_point[3];
    // unproject fills both points with NaN here, which carries over into origin and direction.
    if (!invertible) {
        unproject(x, y, 0.0, near_point);
        unproject(x, y, 1.0, far_point);
    } else {
        const double in0 = (x - viewport[0]) / viewport[2] * 2 - 1;
        const double in1 = (y - viewport[1]) / viewport[3] * 2 - 1;
        double near_out[4];
        double far_out[4];
        for (int i = 0; i < 4; ++i) {
            const double xy = in0 * inverse[0 * 4 + i] + in1 * inverse[1 * 4 + i];
            // The brackets spell out unproject's left-to-right sum. primary_rays_avx2 repeats
            // these operations lane by lane, so a change here must be made there as well.
            near_out[i] = (xy + -inverse[2 * 4 + i]) + inverse[3 * 4 + i];
            far_out[i] = (xy + inverse[2 * 4 + i]) + inverse[3 * 4 + i];
        }
        // Each point is divided by its own w, so a far point with w = 0 makes the direction NaN
        // while the origin can stay finite.
        to_world(near_out, near_point);
        to_world(far_out, far_point);
    }
    origin = Vec3(float(near_point[0]), float(near_point[1]), float(near_point[2]));
    // The difference is taken in double and narrowed afterwards; subtracting two narrowed points
    // would round differently.
    direction = Vec3(float(far_point[0] - near_point[0]), float(far_point[1] - near_point[1]),
                     float(far_point[2] - near_point[2]));
}

Mat4 CameraSnapshot::modelview_matrix() const
{
    Mat4 result(1.0f);
    // The first index picks the column in both layouts, so the translation, modelview[12..14],
    // lands in result[3].
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            result[i][j] = float(modelview[4 * i + j]);
    return result;
}
