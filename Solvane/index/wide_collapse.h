#pragma once
// The binary primitive tree collapsed into nodes of `Lanes` children, for
// the four- and the eight-wide trees alike: a node opens its largest inner
// child (by half surface area) until its lanes are filled, so a wide tree
// keeps the binary tree's boxes and leaves, in fewer levels. Unused lanes
// hold an empty box and count -1; a leaf lane its first item and count, an
// inner lane its child node and count 0.

#include <vector>

#include "Solvane/index/prim_bvh.h"

namespace wide_collapse {

inline float half_area_of(const PrimBvhNode& n)
{
    const Vec3 e = n.hi - n.lo;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

// The node of binary node `id`, placed in `wide` before its subtree; returns its place.
template <typename Node, int Lanes>
int collapse_prim_bvh(const std::vector<PrimBvhNode>& binary, int id, std::vector<Node>& wide)
{
    // Open the largest inner child until the lanes are filled.
    int lanes[Lanes];
    int used = 0;
    if (binary[id].count > 0) {
        lanes[used++] = id;
    } else {
        lanes[used++] = id + 1;
        lanes[used++] = binary[id].index;
        while (used < Lanes) {
            int widest = -1;
            for (int l = 0; l < used; ++l)
                if (binary[lanes[l]].count == 0 &&
                    (widest < 0 || half_area_of(binary[lanes[l]]) > half_area_of(binary[lanes[widest]])))
                    widest = l;
            if (widest < 0)
                break;
            const int opened = lanes[widest];
            lanes[widest] = opened + 1;
            lanes[used++] = binary[opened].index;
        }
    }
    const int me = int(wide.size());
    wide.push_back(Node{});
    Node node{};
    for (int l = 0; l < Lanes; ++l) {
        if (l >= used) {
            for (int c = 0; c < 3; ++c) {
                node.lo[c][l] = 0.0f;
                node.hi[c][l] = 0.0f;
            }
            node.index[l] = 0;
            node.count[l] = -1;
            continue;
        }
        const PrimBvhNode& b = binary[lanes[l]];
        for (int c = 0; c < 3; ++c) {
            node.lo[c][l] = b.lo[c];
            node.hi[c][l] = b.hi[c];
        }
        node.frame[l] = b.weights.frame;
        node.quadric[l] = b.weights.quadric;
        if (b.count > 0) {
            node.index[l] = b.index;
            node.count[l] = b.count;
        } else {
            node.index[l] = collapse_prim_bvh<Node, Lanes>(binary, lanes[l], wide);
            node.count[l] = 0;
        }
    }
    wide[me] = node;
    return me;
}

} // namespace wide_collapse
