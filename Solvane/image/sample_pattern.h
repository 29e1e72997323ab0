#pragma once
// Where the samples of an anti-aliased pixel fall: one fixed sequence for
// every pixel and every run, so that an image of N samples is the same
// wherever it is made. Sample 0 is the pixel's own ray, at its integer
// coordinates, so one sample is the plain image bit for bit; every prefix of
// a power-of-two length is stratified, one sample in each of its cells of
// the pixel, so a refinement that stops early is still evenly spread.

constexpr int kMaxSamples = 64;

struct SubPixelOffset
{
    // In pixels from the integer coordinates, each in [-0.5, 0.5).
    double dx;
    double dy;
};

// Offset of sample k, 0 <= k < kMaxSamples.
SubPixelOffset sample_offset(int k);
