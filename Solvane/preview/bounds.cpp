/*
 * Derives two scalar bounds directly from matrix entries, without iterating: how far a transform
 * can stretch a unit sphere, and where a projection's near plane lies.
 */
#include "Solvane/preview/bounds.h"

#include <algorithm>
#include <cmath>

float largest_stretch(const Mat4& transfo)
{
    // Largest eigenvalue of the symmetric S = A^T A, in closed form.
    double a[3][3];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            a[c][r] = double(transfo[c][r]);
    double s[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            s[i][j] = a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2];

    const double off = s[0][1] * s[0][1] + s[0][2] * s[0][2] + s[1][2] * s[1][2];
    double largest = std::max({s[0][0], s[1][1], s[2][2]});
    // A nonzero off-diagonal term makes p positive, so dividing by it is defined. A diagonal S
    // skips this: scales 1, 2, 3 give 9, a stretch of 3.
    if (off > 0.0) {
        const double q = (s[0][0] + s[1][1] + s[2][2]) / 3.0;
        const double p2 = (s[0][0] - q) * (s[0][0] - q) + (s[1][1] - q) * (s[1][1] - q) +
                          (s[2][2] - q) * (s[2][2] - q) + 2.0 * off;
        const double p = std::sqrt(p2 / 6.0);
        double b[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                b[i][j] = (s[i][j] - (i == j ? q : 0.0)) / p;
        const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                           b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                           b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
        // Rounding can push det / 2 just outside acos's domain, hence the clamp. phi lies in 0 to
        // pi / 3, which selects the largest root.
        const double phi = std::acos(std::min(1.0, std::max(-1.0, det / 2.0))) / 3.0;
        largest = std::max(largest, q + 2.0 * p * std::cos(phi));
    }
    // A hair wider than the rounding of the closed form.
    return float(std::sqrt(std::max(largest, 0.0)) * (1.0 + 1e-5));
}

// The quotient cancels f: n = 1, f = 3 gives -3 / (-2 - 1) = 1.
float near_distance(const Mat4& projection)
{
    // projection[2][2] = -(f + n) / (f - n), projection[3][2] = -2 f n / (f - n).
    return projection[3][2] / (projection[2][2] - 1.0f);
}
