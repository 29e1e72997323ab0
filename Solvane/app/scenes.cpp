#include "Solvane/app/scenes.h"

void build_menger_scene(RTracer& rt)
{
    build_menger_scene_with_big_sponge(rt, 2);
}

void build_menger_scene_with_big_sponge(RTracer& rt, int big_depth)
{
    rt.bvh = new BVH(scale(12.0f));
    rt.bvh->nodes.push_back(new Cylinder(translate(0.0f, 0.0f, -0.1001f) * scale(9.0f, 9.0f, 0.1f), GRIS, 0.5f, 0.0f));

    const Mat4 big = translate(0.0f, 0.0f, 3.0f) * scale(3.0f);
    menger_bvh(rt.bvh->add_child(big), big, big_depth, 0);

    const Mat4 top = rotateZ(30.0f) * translate(0.0f, 0.0f, 7.0f) * scale(1.0f);
    menger_bvh(rt.bvh->add_child(top), top, 1, 1);

    for (int a = 0; a < 6; ++a) {
        const float angle = float(a) * 60.0f + 30.0f;
        const Mat4 ring = rotateZ(angle) * translate(7.0f, 0.0f, 1.5f) * scale(1.5f);
        menger_bvh(rt.bvh->add_child(ring), ring, 1, a);
    }
}

void build_basic_scene(RTracer& rt)
{
    // The root box must enclose all three shapes, or rays lose the sphere
    // and the cylinder wherever they do not lie in front of the cube.
    rt.bvh = new BVH(scale(4.0f));
    rt.add_cube_bvh(rt.bvh, Mat4(1.0f), VERT, 0.0f, 0.0f);
    rt.add_sphere_bvh(rt.bvh, translate(0.0f, 3.0f, 0.0f), ROUGE, 0.0f, 0.0f);
    rt.add_cylinder_bvh(rt.bvh, translate(0.0f, -3.0f, 0.0f), ROUGE, 0.0f, 0.0f);
}
