#pragma once
// The two searches of a wide tree, for any number of lanes a node and any
// node test: lanes are visited from a stack (nearest first for the closest
// hit), leaves test their primitives by the list loop's rules (hit_rules.h).
// Which primitive wins does not depend on the order of visits, and a node
// test only culls, so every width and every node test answers as the list
// loop does.
//
// Eight-wide trees are searched only where AVX2 runs, from code compiled
// for it, so their leaves use the inlined shape tests.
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

// Lanes still to visit in a search that visits them all, in any order:
// where the ray enters them is not kept.
template <int Lanes>
struct EntryStack
{
    static constexpr int kSize = LaneStack<Lanes>::kSize;

    int index[kSize];
    int count[kSize];
    int top = 0;

    // Of the lanes in `mask`, the first becomes `next` and the others are pushed.
    template <class Node>
    void take_first(const Node& n, unsigned mask, int& next_index, int& next_count)
    {
        const int first = __builtin_ctz(mask);
        next_index = n.index[first];
        next_count = n.count[first];
        for (unsigned rest = mask & (mask - 1); rest != 0; rest &= rest - 1) {
            const int l = __builtin_ctz(rest);
            index[top] = n.index[l];
            count[top] = n.count[l];
            ++top;
        }
    }
};

// Asks for the memory of the lanes of `mask` after its first, which an
// any-hit search visits later, most of them: a node whole, a leaf's first
// primitive. In a tree far larger than the caches it would otherwise wait
// for each in turn. Inlined where it is called: alone, the compiler would
// find it without effect and drop the call.
template <class Node, class Prim>
__attribute__((always_inline)) inline void ask_for_later_lanes(const Node& n, unsigned mask, const std::vector<Node>& nodes,
                                const std::vector<Prim>& prims)
{
    for (unsigned rest = mask & (mask - 1); rest != 0; rest &= rest - 1) {
        const int l = __builtin_ctz(rest);
        if (n.count[l] > 0) {
            __builtin_prefetch(&prims[std::size_t(n.index[l])]);
            continue;
        }
        const char* node = reinterpret_cast<const char*>(&nodes[std::size_t(n.index[l])]);
        for (std::size_t line = 0; line < sizeof(Node); line += 64)
            __builtin_prefetch(node + line);
    }
}

// The entry a search visits next.
struct LaneEntry
{
    int index;
    int count;
};

// Of two lanes, the nearer (the first at equal distances) and the farther.
inline void order_two_lanes(int first, int second, const float* t_near, int& near, int& far)
{
    const bool second_nearer = t_near[second] < t_near[first];
    far = second_nearer ? first : second;
    near = second_nearer ? second : first;
}

// Of the lanes in `mask` (not empty), the nearest becomes `next` and the
// others are pushed, the nearest of them last so that it comes out first.
template <int Lanes, class Node>
inline void take_nearest(const Node& n, int mask, const float* t_near, LaneStack<Lanes>& stack, LaneEntry& next)
{
    const int first = __builtin_ctz(unsigned(mask));
    mask &= mask - 1;
    if (mask == 0) {
        next = LaneEntry{n.index[first], n.count[first]};
        return;
    }
    const int second = __builtin_ctz(unsigned(mask));
    mask &= mask - 1;
    if (mask == 0) {
        int near, far;
        order_two_lanes(first, second, t_near, near, far);
        stack.push(n.index[far], n.count[far], t_near[far]);
        next = LaneEntry{n.index[near], n.count[near]};
        return;
    }
    // Three or more: farthest first onto the stack.
    int lanes[Lanes] = {first, second};
    int used = 2;
    if (t_near[first] < t_near[second]) {
        lanes[0] = second;
        lanes[1] = first;
    }
    for (unsigned rest = unsigned(mask); rest != 0; rest &= rest - 1) {
        const int l = __builtin_ctz(rest);
        int k = used++;
        while (k > 0 && t_near[lanes[k - 1]] < t_near[l]) {
            lanes[k] = lanes[k - 1];
            --k;
        }
        lanes[k] = l;
    }
    for (int k = 0; k + 1 < used; ++k)
        stack.push(n.index[lanes[k]], n.count[lanes[k]], t_near[lanes[k]]);
    next = LaneEntry{n.index[lanes[used - 1]], n.count[lanes[used - 1]]};
}

// Pops the next entry the ray may still reach within `limit`; false when none is left.
template <int Lanes>
inline bool pop_within(LaneStack<Lanes>& stack, float limit, LaneEntry& next)
{
    while (stack.top > 0) {
        --stack.top;
        if (stack.t_near[stack.top] <= limit) {
            next = LaneEntry{stack.index[stack.top], stack.count[stack.top]};
            return true;
        }
    }
    return false;
}

// The closest candidate below `start`, by the list loop's rules, carrying on
// a search whose winner so far is `winner` (its position in `prims`, or -1)
// of walk order `winner_order` (-1 for a record from outside the tree).
template <int Lanes, class Node, class Meets, class Prim>
void closest_below(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, LaneEntry start,
                   const Vec3& P, const Vec3& V, Inter& I, int& winner, int& winner_order)
{
    LaneStack<Lanes> stack;
    LaneEntry next = start;
    for (;;) {
        if (next.count == 0) {
            const Node& n = nodes[std::size_t(next.index)];
            alignas(32) float t_near[Lanes];
            const int mask = meets(n, cull_limit(I.a_min), t_near);
            if (mask != 0) {
                take_nearest(n, mask, t_near, stack, next);
                continue;
            }
        } else {
            for (int k = next.index; k < next.index + next.count; ++k)
                if (closest_candidate<Lanes == 8>(prims[std::size_t(k)], P, V, I, winner_order))
                    winner = k;
        }
        if (!pop_within(stack, cull_limit(I.a_min), next))
            return;
    }
}

// The closest candidate of the tree at `root`, by the list loop's rules.
// Returns the position of the winner in `prims`, or -1 when I is unchanged.
// A node's nearest lane is visited at once, the others from the stack.
template <int Lanes, class Node, class Meets, class Prim>
int closest_in_wide(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, int root,
                    const Vec3& P, const Vec3& V, Inter& I)
{
    int winner = -1;
    int winner_order = -1; // a record from outside the tree wins ties
    closest_below<Lanes>(meets, nodes, prims, LaneEntry{root, 0}, P, V, I, winner, winner_order);
    return winner;
}

// The position of some primitive below `start` that the ray crosses, or -1.
// Any occluder will do and every lane kept is searched unless one is found,
// so lanes go in lane order: sorting them by entry costs more than it saves.
template <int Lanes, class Node, class Meets, class Prim>
int any_below(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, LaneEntry start,
              const Vec3& P, const Vec3& L)
{
    const float unlimited = std::numeric_limits<float>::infinity();
    EntryStack<Lanes> stack;
    int index = start.index;
    int count = start.count;
    for (;;) {
        if (count == 0) {
            const Node& n = nodes[std::size_t(index)];
            alignas(32) float t_near[Lanes];
            const int mask = meets(n, unlimited, t_near);
            if (mask != 0) {
                ask_for_later_lanes(n, unsigned(mask), nodes, prims);
                stack.take_first(n, unsigned(mask), index, count);
                continue;
            }
        } else {
            for (int k = index; k < index + count; ++k)
                if (crosses<Lanes == 8>(prims[std::size_t(k)], P, L))
                    return k;
        }
        if (stack.top == 0)
            return -1;
        --stack.top;
        index = stack.index[stack.top];
        count = stack.count[stack.top];
    }
}

// The position of some primitive in `prims` that the ray crosses, or -1.
template <int Lanes, class Node, class Meets, class Prim>
int any_in_wide(const Meets& meets, const std::vector<Node>& nodes, const std::vector<Prim>& prims, int root,
                const Vec3& P, const Vec3& L)
{
    return any_below<Lanes>(meets, nodes, prims, LaneEntry{root, 0}, P, L);
}
