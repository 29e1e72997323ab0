#pragma once
// The two searches of a wide tree, for any number of lanes a node and any
// node test: lanes are visited nearest first from a stack, leaves test their
// primitives by the list loop's rules (hit_rules.h). Which primitive wins
// does not depend on the order of visits, and a node test only culls, so
// every width and every node test answers as the list loop does.
//
// A node test is called as meets(node, limit, t_near): bit l of the result
// is set when lane l holds something the ray may reach at a parameter up to
// `limit`, and t_near[l] is where the ray enters it.

#include <limits>
#include <vector>

#include "Solvane/index/hit_rules.h"
#include "Solvane/index/prim_bvh.h"

// Lanes still to visit: an inner node (count 0) or a leaf, with where the
// ray enters it. Kept field by field in plain arrays; opening a node pushes
// at most Lanes - 1 entries more than it takes, once per level of the tree.
template <int Lanes>
struct LaneStack
{
    static constexpr int kSize = (Lanes - 1) * kPrimBvhMaxDepth + 1;

    int index[kSize];
    int count[kSize];
    float t_near[kSize];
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
template <int Lanes, class Node>
inline void push_nearest_last(const Node& n, int mask, const float* t_near, LaneStack<Lanes>& stack)
{
    if ((mask & (mask - 1)) == 0) { // one lane or none
        if (mask != 0) {
            const int l = __builtin_ctz(unsigned(mask));
            stack.push(n.index[l], n.count[l], t_near[l]);
        }
        return;
    }
    int lanes[Lanes];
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

// The closest candidate of the tree at `root`, by the list loop's rules.
// Returns the position of the winner in `prims`, or -1 when I is unchanged.
template <int Lanes, class Node, class Meets, class Prim>
int closest_in_wide(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, int root,
                    const Vec3& P, const Vec3& V, Inter& I)
{
    int winner = -1;
    int winner_order = -1; // a record from outside the tree wins ties
    LaneStack<Lanes> stack;
    stack.push(root, 0, 0.0f);
    while (stack.top > 0) {
        --stack.top;
        const int index = stack.index[stack.top];
        const int count = stack.count[stack.top];
        const float limit = cull_limit(I.a_min);
        if (stack.t_near[stack.top] > limit)
            continue;
        if (count == 0) {
            const Node& n = nodes[std::size_t(index)];
            alignas(32) float t_near[Lanes];
            push_nearest_last(n, meets(n, limit, t_near), t_near, stack);
            continue;
        }
        for (int k = index; k < index + count; ++k) {
            const Prim& p = prims[std::size_t(k)];
            if (closest_candidate(p, P, V, I, winner_order))
                winner = k;
        }
    }
    return winner;
}

// The position of some primitive in `prims` that the ray crosses, or -1.
template <int Lanes, class Node, class Meets, class Prim>
int any_in_wide(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, int root,
                const Vec3& P, const Vec3& L)
{
    const float unlimited = std::numeric_limits<float>::infinity();
    LaneStack<Lanes> stack;
    stack.push(root, 0, 0.0f);
    while (stack.top > 0) {
        --stack.top;
        const int index = stack.index[stack.top];
        const int count = stack.count[stack.top];
        if (count == 0) {
            const Node& n = nodes[std::size_t(index)];
            alignas(32) float t_near[Lanes];
            // Occluders near the origin are the likely ones.
            push_nearest_last(n, meets(n, unlimited, t_near), t_near, stack);
            continue;
        }
        for (int k = index; k < index + count; ++k) {
            const Prim& p = prims[std::size_t(k)];
            if (crosses(p, P, L))
                return k;
        }
    }
    return -1;
}
