/*
 * Wakes waiting threads for a frame by raising a number under the mutex, then blocks the caller
 * until the last one counts busy_ down to zero. Rows are traced with the mutex released. Without
 * threads, the caller traces them itself.
 */
#include "Solvane/live/frame_workers.h"

FrameWorkers::FrameWorkers(int workers, ThreadStart start) : threads_(std::move(start))
{
    // Workers read size_ under the mutex when a frame starts, so a thread that
    // fails to start leaves the rows to fewer workers, numbered without a gap.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int t = 0; t < workers; ++t) {
        if (!threads_.start([this, t] { work(t); }))
            break;
        ++size_;
    }
}

FrameWorkers::~FrameWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a worker between its check and its sleep cannot miss the
        // wake-up.
        quit_ = true;
    }
    started_.notify_all();
    threads_.join();
}

bool FrameWorkers::trace_rows(const Frame& frame, int t, int step)
{
    for (int y = t; y < frame.rows; y += step) {
        if (frame.cancel->load(std::memory_order_relaxed))
            return false;
        (*frame.row)(y);
    }
    return true;
}

bool FrameWorkers::run(int rows, const std::function<void(int)>& row, const std::atomic<bool>& cancel)
{
    std::unique_lock<std::mutex> lock(mutex_);
    frame_ = Frame{rows, &row, &cancel};
    if (size_ == 0) {
        lock.unlock();
        return trace_rows(frame_, 0, 1);
    }
    busy_ = size_;
    cancelled_ = false;
    ++frame_number_;
    started_.notify_all();
    finished_.wait(lock, [this] { return busy_ == 0; });
    return !cancelled_;
}

void FrameWorkers::work(int t)
{
    std::uint64_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing numbers keeps a worker from taking one frame twice, even after a spurious
        // wake-up.
        started_.wait(lock, [this, done] { return quit_ || frame_number_ != done; });
        if (quit_)
            return;
        done = frame_number_;
        const Frame frame = frame_;
        const int step = size_;
        lock.unlock();
        const bool complete = trace_rows(frame, t, step);
        lock.lock();
        cancelled_ = cancelled_ || !complete;
        // run() waits for zero here, so the caller's row and cancel objects outlive their use by
        // the workers.
        if (--busy_ == 0)
            finished_.notify_one();
    }
}
