// The out-of-line entries of the eight-lane face test (cube_faces_avx2.h):
// alone, and in the cube's whole test.
#include "Solvane/scene/cube_faces.h"
#include "Solvane/scene/cube_faces_avx2.h"
#include "Solvane/scene/shape_tests.h"

__attribute__((target("avx2"))) int cube_faces_crossed_avx2(const Vec3& O, const Vec3& D, float epsilon, float half,
                                                            float a[8])
{
    return cube_faces_crossed_in_lanes(O, D, epsilon, half, a);
}

__attribute__((target("avx2"))) bool cube_test_avx2(Node* cube, const Vec3& O, const Vec3& D, Inter* I)
{
    float a[8];
    return shape_tests::cube(cube, O, D, unsigned(cube_faces_crossed_in_lanes(O, D, Node::Epsilon, 1.0f, a)), a, I);
}
