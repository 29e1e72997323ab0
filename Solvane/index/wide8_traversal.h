#pragma once
// The two searches of an eight-wide tree over its node test (see
// wide8_node_test.h): lanes are visited nearest first from a stack, leaves
// test their primitives by the list loop's rules (hit_rules.h). Which
// primitive wins does not depend on the order of visits, and the node test
// only culls, so the searches answer as those of the four-wide tree do.

#include <limits>
#include <vector>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/wide8_bvh.h"

// Lanes still to visit: an inner node (count 0) or a leaf, with where the
// ray enters it. Kept field by field in plain arrays.
struct Wide8Stack
{
    int index[kWide8StackSize];
    int count[kWide8StackSize];
    float t_near[kWide8StackSize];
    int top = 0;

    void push(int i, int c, float t)
    {
        index[top] = i;
        count[top] = c;
        t_near[top] = t;
        ++top;
    }
};

// Pushes the lanes in `mask`, the nearest last so that it comes out first.
inline void push_nearest_last8(const Wide8BvhNode& n, int mask, const float* t_near, Wide8Stack& stack)
{
    if ((mask & (mask - 1)) == 0) { // one lane or none
        if (mask != 0) {
            const int l = __builtin_ctz(unsigned(mask));
            stack.push(n.index[l], n.count[l], t_near[l]);
        }
        return;
    }
    int lanes[kWide8Lanes];
    int used = 0;
    for (unsigned rest = unsigned(mask); rest != 0; rest &= rest - 1) {
        const int l = __builtin_ctz(rest);
        int k = used++;
        while (k > 0 && t_near[lanes[k - 1]] < t_near[l]) {
            lanes[k] = lanes[k - 1];
            --k;
        }
        lanes[k] = l;
    }
    for (int k = 0; k < used; ++k)
        stack.push(n.index[lanes[k]], n.count[lanes[k]], t_near[lanes[k]]);
}

template <class Test>
int closest_in_wide8_with(const Test& test, const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims,
                          int root, const Vec3& P, const Vec3& V, Inter& I)
{
    int winner = -1;
    int winner_order = -1; // a record from outside the tree wins ties
    Wide8Stack stack;
    stack.push(root, 0, 0.0f);
    while (stack.top > 0) {
        --stack.top;
        const int index = stack.index[stack.top];
        const int count = stack.count[stack.top];
        const float limit = cull_limit(I.a_min);
        if (stack.t_near[stack.top] > limit)
            continue;
        if (count == 0) {
            const Wide8BvhNode& n = nodes[std::size_t(index)];
            alignas(32) float t_near[kWide8Lanes];
            push_nearest_last8(n, test.meets(n, limit, t_near), t_near, stack);
            continue;
        }
        for (int k = index; k < index + count; ++k) {
            const TreePrim& p = prims[std::size_t(k)];
            if (closest_candidate(p.inv_transfo, p.node, p.order, P, V, I, winner_order))
                winner = k;
        }
    }
    return winner;
}

template <class Test>
int any_in_wide8_with(const Test& test, const std::vector<Wide8BvhNode>& nodes, const std::vector<TreePrim>& prims,
                      int root, const Vec3& P, const Vec3& L)
{
    const float unlimited = std::numeric_limits<float>::infinity();
    Wide8Stack stack;
    stack.push(root, 0, 0.0f);
    while (stack.top > 0) {
        --stack.top;
        const int index = stack.index[stack.top];
        const int count = stack.count[stack.top];
        if (count == 0) {
            const Wide8BvhNode& n = nodes[std::size_t(index)];
            alignas(32) float t_near[kWide8Lanes];
            // Occluders near the origin are the likely ones.
            push_nearest_last8(n, test.meets(n, unlimited, t_near), t_near, stack);
            continue;
        }
        for (int k = index; k < index + count; ++k) {
            const TreePrim& p = prims[std::size_t(k)];
            if (crosses(p.inv_transfo, p.node, P, L))
                return k;
        }
    }
    return -1;
}
