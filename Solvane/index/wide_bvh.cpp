#include "Solvane/index/wide_bvh.h"

#include <algorithm>

namespace {

float half_area_of(const PrimBvhNode& n)
{
    const Vec3 e = n.hi - n.lo;
    return e.x * e.y + e.y * e.z + e.z * e.x;
}

int collapse(const std::vector<PrimBvhNode>& binary, int id, std::vector<WideBvhNode>& wide)
{
    // Open the largest inner child until four lanes are filled.
    int lanes[4];
    int used = 0;
    if (binary[id].count > 0) {
        lanes[used++] = id;
    } else {
        lanes[used++] = id + 1;
        lanes[used++] = binary[id].index;
        while (used < 4) {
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
    wide.push_back(WideBvhNode{});
    WideBvhNode node{};
    for (int l = 0; l < 4; ++l) {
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
            node.index[l] = collapse(binary, lanes[l], wide);
            node.count[l] = 0;
        }
    }
    wide[me] = node;
    return me;
}

} // namespace

int build_wide_bvh(const std::vector<PrimBvhItem>& items, std::vector<WideBvhNode>& nodes, std::vector<int>& order)
{
    std::vector<PrimBvhNode> binary;
    const int root = build_prim_bvh(items, binary, order);
    return collapse(binary, root, nodes);
}
