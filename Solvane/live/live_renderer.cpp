#include "Solvane/live/live_renderer.h"

#include <algorithm>
#include <thread>

#include "Solvane/image/image_computation.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/image/sample_pattern.h"
#include "Solvane/index/image_pencils.h"

namespace {

int hardware_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

int blocks_along(int pixels, int block)
{
    return (pixels + block - 1) / block;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rows of an image, taken before any worker writes: scanLine on a
// non-const image may detach it, which only its owner may do.
std::vector<std::uint32_t*> rows_of(QImage& image)
{
    std::vector<std::uint32_t*> rows(std::size_t(image.height()));
    for (int y = 0; y < image.height(); ++y)
        rows[std::size_t(y)] = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
    return rows;
}

} // namespace

LiveRenderer::LiveRenderer(BVH* scene, const SceneIndex* index, const Options& options)
    : options_(options), pool_(options.threads > 0 ? options.threads : hardware_threads())
{
    for (RTracer* rt : {&moving_rt_, &settled_rt_}) {
        rt->bvh = scene;
        rt->index = index;
    }
    // Without its thread the renderer traces nothing; the preview stays usable.
    scheduler_.start([this] { schedule(); });
}

LiveRenderer::~LiveRenderer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        cancel_.store(true);
    }
    changed_.notify_all();
    scheduler_.join();
    abandon_pencils_.store(true, std::memory_order_relaxed);
    pencil_maker_.join();
}

std::uint64_t LiveRenderer::show_view(const CameraSnapshot& camera, int width, int height, int depth, Motion motion)
{
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = ++views_;
        view_ = View{number, camera, width, height, depth, motion, Clock::now()};
        active_ = true;
        cancel_.store(true);
        // The settled view's pencils, if still being made, go with it.
        abandon_pencils_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
    return number;
}

void LiveRenderer::pause()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        cancel_.store(true);
        abandon_pencils_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
}

std::shared_ptr<const LiveFrame> LiveRenderer::latest_frame() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

void LiveRenderer::schedule()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        Job job;
        if (!next_job(lock, job))
            continue;
        // Cleared under the lock that show_view sets it under: a view that
        // comes after this point cancels the job.
        cancel_.store(false);
        lock.unlock();
        std::shared_ptr<LiveFrame> frame = job.block > 1 ? trace_reduced(job) : trace_pass(job);
        if (frame)
            publish(std::move(frame));
        lock.lock();
    }
}

bool LiveRenderer::next_job(std::unique_lock<std::mutex>& lock, Job& job)
{
    if (!active_ || view_.width <= 0 || view_.height <= 0) {
        changed_.wait(lock);
        return false;
    }
    job.view = view_;
    if (settled_view_ != view_.number) {
        const Clock::time_point rested = view_.changed + options_.rest;
        if (view_.motion == Motion::moving && Clock::now() < rested) {
            if (reduced_view_ != view_.number) {
                job.block = resolution_.block(view_.width, view_.height, view_.depth);
                return true;
            }
            changed_.wait_until(lock, rested);
            return false;
        }
        job.pass = 0;
        return true;
    }
    if (settled_samples_ < std::min(std::max(options_.max_samples, 1), kMaxSamples)) {
        job.pass = settled_samples_;
        return true;
    }
    changed_.wait(lock);
    return false;
}

std::shared_ptr<LiveFrame> LiveRenderer::new_frame(const Job& job, int block, int columns, int rows) const
{
    auto frame = std::make_shared<LiveFrame>();
    frame->view = job.view.number;
    frame->width = job.view.width;
    frame->height = job.view.height;
    frame->depth = job.view.depth;
    frame->block = block;
    frame->image = QImage(columns, rows, QImage::Format_RGB32);
    return frame;
}

std::shared_ptr<LiveFrame> LiveRenderer::trace_reduced(const Job& job)
{
    const View& v = job.view;
    const int block = job.block;
    std::shared_ptr<LiveFrame> frame =
        new_frame(job, block, blocks_along(v.width, block), blocks_along(v.height, block));
    QImage& image = frame->image;
    if (image.isNull())
        return nullptr;
    const auto start = Clock::now();
    // No pencils: making them would cost more than such a frame.
    const ImageComputation computation(moving_rt_, image, v.camera, v.depth);
    const std::vector<std::uint32_t*> rows = rows_of(image);
    const int columns = image.width();
    // Each traced pixel is the ray of the pixel at its block's centre.
    const std::function<void(int)> trace_row = [&](int j) {
        before_row(v.number, j);
        const int y = std::min(j * block + block / 2, v.height - 1);
        std::uint32_t* out = rows[std::size_t(j)];
        for (int i = 0; i < columns; ++i)
            out[i] = pixel_value(computation.colour_at(std::min(i * block + block / 2, v.width - 1), y));
    };
    const bool complete = pool_.run(image.height(), trace_row, cancel_);
    resolution_.record_moving_frame(complete);
    if (!complete)
        return nullptr;
    frame->seconds = seconds_since(start);
    resolution_.record_frame(v.depth, (long long)columns * image.height(), frame->seconds);
    reduced_view_ = v.number;
    return frame;
}

void LiveRenderer::finish_pencils()
{
    // The view is done with: parts still being made would be wasted.
    abandon_pencils_.store(true, std::memory_order_relaxed);
    pencil_maker_.join();
    settled_image_.reset();
    settled_pencils_.reset();
}

void LiveRenderer::start_settled_view(const Job& job, QImage& image)
{
    // The tracer's light and depth change here: nothing may read them now.
    finish_pencils();
    settled_camera_ = job.view.camera;
    settled_image_ = std::make_unique<ImageComputation>(settled_rt_, image, settled_camera_, job.view.depth);
    samples_.reset(job.view.width, job.view.height);
    if (settled_rt_.index != nullptr) {
        abandon_pencils_.store(false, std::memory_order_relaxed);
        // Threads that share the making of the pencils.
        for (std::function<void()>& part : settled_image_->plan_pencils(settled_pencils_, &abandon_pencils_))
            pencil_maker_.start(std::move(part));
    }
}

std::shared_ptr<LiveFrame> LiveRenderer::trace_pass(const Job& job)
{
    const View& v = job.view;
    std::shared_ptr<LiveFrame> frame = new_frame(job, 1, v.width, v.height);
    QImage& image = frame->image;
    if (image.isNull())
        return nullptr;
    const auto start = Clock::now();
    if (job.pass == 0) {
        start_settled_view(job, image);
        // The pencils before the rows: with every thread tracing beside
        // their makers, more rays would go to the slower index and the frame
        // would cost more processor time than the digit key's image, for
        // hardly an earlier frame.
        pencil_maker_.join();
    }
    const std::vector<std::uint32_t*> rows = rows_of(image);
    const ImageComputation& computation = *settled_image_;
    const int k = job.pass;
    const std::function<void(int)> trace_row = [&](int y) {
        before_row(v.number, y);
        samples_.add_row(computation, k, y, rows[std::size_t(y)]);
    };
    if (!pool_.run(v.height, trace_row, cancel_)) {
        // Half a pass leaves sums that no later pass can complete.
        settled_view_ = 0;
        settled_samples_ = 0;
        return nullptr;
    }
    frame->seconds = seconds_since(start);
    frame->samples = k + 1;
    if (k == 0)
        resolution_.record_frame(v.depth, (long long)v.width * v.height, frame->seconds);
    settled_view_ = v.number;
    settled_samples_ = k + 1;
    return frame;
}

void LiveRenderer::publish(std::shared_ptr<const LiveFrame> frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = std::move(frame);
    }
    frame_ready();
}
