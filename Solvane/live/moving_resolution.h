#pragma once
// The resolution of the live view while the camera moves: blocks of 2 × 2,
// 4 × 4, ... pixels traced as one, the smallest whose frame is expected to
// take no longer than its budget, from what the last frames cost a pixel.
// Frames cancelled by the next camera before they could be shown halve the
// budget, so that a fast drag still gets frames on screen.

constexpr int kSmallestMovingBlock = 2;
constexpr int kLargestMovingBlock = 64;

class MovingResolution
{
public:
    // A frame of one thirtieth of a second keeps the motion fluid.
    static constexpr double kFrameBudget = 1.0 / 30.0;

    // The block for the next moving frame of a view of this size.
    int block(int width, int height, int depth) const;

    // A frame of `pixels` traced pixels at depth took `seconds`.
    void record_frame(int depth, long long pixels, double seconds);
    // A moving frame was shown, or cancelled before it was done.
    void record_moving_frame(bool shown);

    // Expected seconds per traced pixel at depth; 0 while unknown.
    double cost_per_pixel(int depth) const;

private:
    static constexpr int kDepths = 5;
    static constexpr int kMaxHalvings = 4;
    double cost_[kDepths] = {0.0, 0.0, 0.0, 0.0, 0.0};
    int halvings_ = 0;
};
