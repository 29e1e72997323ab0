#include "Solvane/index/world_bounds.h"

#include <algorithm>
#include <cmath>

#include "Solvane/index/rounding.h"

namespace {

using DMat3 = glm::dmat3;

// Upper estimate of the largest singular value of a 3x3 matrix: a power
// iteration on A^T A from the three axes, widened a little and capped by the
// bound sqrt(|A|_1 |A|_inf) that always holds.
double largest_singular_value(const DMat3& a)
{
    const DMat3 ata = glm::transpose(a) * a;
    double best = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        glm::dvec3 v(0.0);
        v[axis] = 1.0;
        double lambda = 0.0;
        for (int k = 0; k < 200; ++k) {
            const glm::dvec3 w = ata * v;
            const double len = glm::length(w);
            if (!(len > 0.0))
                break;
            const double next = glm::dot(v, w);
            v = w / len;
            if (k > 0 && std::fabs(next - lambda) <= 1e-14 * next) {
                lambda = next;
                break;
            }
            lambda = next;
        }
        best = std::max(best, lambda);
    }
    double norm1 = 0.0, norm_inf = 0.0;
    for (int i = 0; i < 3; ++i) {
        norm1 = std::max(norm1, std::fabs(a[i][0]) + std::fabs(a[i][1]) + std::fabs(a[i][2]));
        norm_inf = std::max(norm_inf, std::fabs(a[0][i]) + std::fabs(a[1][i]) + std::fabs(a[2][i]));
    }
    return std::min(1.01 * std::sqrt(best), std::sqrt(norm1 * norm_inf));
}

DMat3 linear_part(const Mat4& m)
{
    return DMat3(glm::dmat4(m));
}

} // namespace

WorldBounds bounds_of(const Mat4& transfo, float half)
{
    const glm::dmat4 m(transfo);
    glm::dvec3 lo(std::numeric_limits<double>::max());
    glm::dvec3 hi(-std::numeric_limits<double>::max());
    for (int corner = 0; corner < 8; ++corner) {
        const glm::dvec4 p((corner & 1) ? half : -half, (corner & 2) ? half : -half, (corner & 4) ? half : -half, 1.0);
        const glm::dvec3 w(m * p);
        lo = glm::min(lo, w);
        hi = glm::max(hi, w);
    }
    // The float matrix and the float arithmetic of the exact tests are a
    // few ulps away from this double image.
    const double slack = 1e-6 * (glm::length(hi - lo) + glm::length(hi) + glm::length(lo));
    WorldBounds b;
    for (int c = 0; c < 3; ++c) {
        b.lo[c] = round_down(lo[c] - slack);
        b.hi[c] = round_up(hi[c] + slack);
    }
    return b;
}

MarginWeights MarginWeights::of(const Mat4& transfo, Quadric quadric_test)
{
    const DMat3 inverse = glm::inverse(linear_part(transfo));
    const double to_world = largest_singular_value(linear_part(transfo));
    const double to_local = largest_singular_value(inverse);
    MarginWeights w;
    w.frame = round_up(to_world * to_local);
    if (quadric_test == Quadric::none)
        return w;
    // The squared coordinates alone lose precision: for a cylinder only the
    // local x and y, so its length along the axis does not count. A flat
    // wide disc then has a small weight instead of a huge one.
    DMat3 squared = inverse;
    if (quadric_test == Quadric::xy_axes)
        for (int column = 0; column < 3; ++column)
            squared[column][2] = 0.0;
    const double to_squared = largest_singular_value(squared);
    w.quadric = round_up(to_world * to_squared * to_squared);
    return w;
}

void MarginWeights::grow(const MarginWeights& w)
{
    frame = std::max(frame, w.frame);
    quadric = std::max(quadric, w.quadric);
}
