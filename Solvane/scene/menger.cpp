/*
 * Fills a box with a recursive sponge: twenty scaled cells, plus seven spheres in the gaps. Above
 * depth 1 each cell becomes a child box that the recursion fills. At the last two levels the
 * primitives go straight into the current box.
 */
#include "Solvane/scene/menger.h"

#include <algorithm>

#include "Solvane/scene/palette.h"

void menger_bvh(BVH* bvh, const Mat4& m, int d, int c)
{
    const Vec3 ColorsMenger[7] = {ROUGE, VERT, ORANGE, CYAN, MAGENTA, BLEU, JAUNE};
    const float x = 2.0f / 3.0f;
    // Below the touching half-side of 1/3, so neighbouring cells stay 2/3 - 0.6 = 0.067 apart.
    const float y = 0.3f;
    const Vec3 cells[20] = {
        {x, x, 0},   {-x, x, 0},   {-x, -x, 0},  {x, -x, 0},  {x, 0, x},   {-x, 0, x},   {-x, 0, -x},
        {x, 0, -x},  {0, x, x},    {0, -x, x},   {0, -x, -x}, {0, x, -x},  {x, x, x},    {-x, x, x},
        {-x, -x, x}, {x, -x, x},   {x, x, -x},   {-x, x, -x}, {-x, -x, -x}, {x, -x, -x},
    };
    const int colour = std::min(std::max(c, 0), 6);

    for (const Vec3& o : cells) {
        const Mat4 mm = m * (translate(o) * scale(y));
        if (d > 1) {
            BVH* child = bvh->add_child(mm);
            menger_bvh(child, mm, d - 1, c);
        } else if (d == 1) {
            // Sharing bvh puts 20 * 27 + 7 = 547 primitives in one depth-1 box.
            menger_bvh(bvh, mm, 0, c);
        } else {
            bvh->add_node(new Cube(mm, ColorsMenger[colour], 0.2f, 0.0f));
        }
    }

    const float big = 0.8f * y;
    const float small = 0.5f * y;
    const Vec3 holes[6] = {{x, 0, 0}, {-x, 0, 0}, {0, x, 0}, {0, -x, 0}, {0, 0, x}, {0, 0, -x}};
    bvh->add_node(new Sphere(m * scale(big), BLEU, 0.6f, 0.0f));
    for (const Vec3& h : holes)
        bvh->add_node(new Sphere(m * translate(h) * scale(small), GRIS, 0.8f, 0.0f));
}
