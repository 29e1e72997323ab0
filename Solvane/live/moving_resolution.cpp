#include "Solvane/live/moving_resolution.h"

#include <algorithm>

namespace {

int depth_slot(int depth)
{
    return std::min(std::max(depth, 0), 4);
}

long long blocks_along(int pixels, int block)
{
    return (pixels + block - 1) / block;
}

} // namespace

int MovingResolution::block(int width, int height, int depth) const
{
    const double cost = cost_per_pixel(depth);
    // Before any frame, a guess that is cheap at any depth on any machine.
    if (cost <= 0.0)
        return 8;
    double budget = kFrameBudget;
    for (int i = 0; i < halvings_; ++i)
        budget *= 0.5;
    for (int b = kSmallestMovingBlock; b < kLargestMovingBlock; b *= 2)
        if (cost * double(blocks_along(width, b) * blocks_along(height, b)) <= budget)
            return b;
    return kLargestMovingBlock;
}

void MovingResolution::record_frame(int depth, long long pixels, double seconds)
{
    if (pixels <= 0)
        return;
    const double measured = seconds / double(pixels);
    double& cost = cost_[depth_slot(depth)];
    // Half the last frame, half the ones before: quick to follow the view
    // into a costlier part of the scene, steady against one odd frame.
    cost = cost > 0.0 ? 0.5 * cost + 0.5 * measured : measured;
}

void MovingResolution::record_moving_frame(bool shown)
{
    // One step back per frame shown: the budget settles where frames get through.
    halvings_ = shown ? std::max(halvings_ - 1, 0) : std::min(halvings_ + 1, kMaxHalvings);
}

double MovingResolution::cost_per_pixel(int depth) const
{
    return cost_[depth_slot(depth)];
}
