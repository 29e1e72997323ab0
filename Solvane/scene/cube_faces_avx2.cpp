// The out-of-line entry of the eight-lane face test (cube_faces_avx2.h).
#include "Solvane/scene/cube_faces.h"
#include "Solvane/scene/cube_faces_avx2.h"

__attribute__((target("avx2"))) int cube_faces_crossed_avx2(const Vec3& O, const Vec3& D, float epsilon, float half,
                                                            float a[8])
{
    return cube_faces_crossed_in_lanes(O, D, epsilon, half, a);
}
