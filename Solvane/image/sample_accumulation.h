#pragma once
// The samples of an anti-aliased image, added pass by pass: pass k adds
// sample k of the fixed pattern to every pixel's sum and writes the mean so
// far. The sums are added in sample order, so N passes give the same image
// however they are spread over time or threads: the live view settled at N
// samples is the render tool's image of N samples.

#include <QImage>

#include <cstdint>
#include <vector>

#include "Solvane/matrices.h"

class ImageComputation;
class RTracer;
struct CameraSnapshot;

class SampleAccumulation
{
public:
    // Sums for an image of this size; no sample yet, so the next pass is sample 0.
    void reset(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    // Adds sample k to row y and writes the row's mean of samples 0..k to
    // out. Rows are independent: workers may add different rows at once.
    // Sample 0 alone is exactly the plain image's pixel.
    void add_row(const ImageComputation& image, int k, int y, std::uint32_t* out);

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<Vec3> sums_;
};

// im traced with `samples` samples a pixel (1..kMaxSamples) on `worker_count`
// threads, with the image's pencils made beside them as for a plain image.
void trace_samples(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth, int samples, int worker_count);
