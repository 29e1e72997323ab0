#pragma once
// The live view's workers: threads that stay for the life of the view and
// trace one frame after another. Worker t of n takes rows t, t + n, ... of
// each frame, as the image computation's workers do, and looks at the
// frame's cancel flag before each row: once the flag is set no worker starts
// another row, so a cancelled frame ends within one row of work per worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Solvane/support/thread_group.h"

class FrameWorkers
{
public:
    // Starts up to `workers` threads; fewer when the system refuses some.
    explicit FrameWorkers(int workers, ThreadStart start = start_thread);
    ~FrameWorkers();

    FrameWorkers(const FrameWorkers&) = delete;
    FrameWorkers& operator=(const FrameWorkers&) = delete;

    // The threads that run; without any, frames are traced on the caller.
    int size() const { return size_; }

    // Runs row(y) for every y in 0..rows-1 and returns once every worker is
    // done with this frame: false when the cancel flag stopped it first.
    // One frame at a time, from one thread.
    bool run(int rows, const std::function<void(int)>& row, const std::atomic<bool>& cancel);

private:
    struct Frame
    {
        int rows = 0;
        const std::function<void(int)>* row = nullptr;
        const std::atomic<bool>* cancel = nullptr;
    };

    void work(int t);
    // Rows t, t + step, ... until the cancel flag; false when it stopped them.
    static bool trace_rows(const Frame& frame, int t, int step);

    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    Frame frame_;
    std::uint64_t frame_number_ = 0;
    int busy_ = 0;
    bool cancelled_ = false;
    bool quit_ = false;
    int size_ = 0;
    // Last: its threads go first, before what they use.
    ThreadGroup threads_;
};
