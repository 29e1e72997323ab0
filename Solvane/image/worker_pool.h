#pragma once
// The threads that compute images, started once and kept for every later
// image: an image hands each worker its rows and each helper one job to do
// beside them, and waits until all are done. No thread starts per image.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Solvane/support/thread_start.h"

class WorkerPool
{
public:
    // `workers` threads through `start`: one whose start fails leaves its
    // rows to the caller of run. `helpers` more directly: one that cannot
    // start is simply missing, and so is its job.
    WorkerPool(int workers, int helpers, const ThreadStart& start = start_thread);
    // Stops and joins every thread, workers first, each in start order.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int worker_count() const { return int(workers_.size()); }
    int helper_count() const { return int(helpers_.size()); }

    // rows(t) for every t in 0..worker_count - 1, on worker t when it was
    // started, else here once the started ones have theirs; beside[k] on
    // helper k meanwhile, for k below helper_count. Returns when every one
    // has returned. Calls from several threads take turns.
    void run(const std::function<void(int)>& rows, const std::vector<std::function<void()>>& beside);

private:
    // One round of work; threads tell a new round by its number.
    struct Round
    {
        const std::function<void(int)>* rows = nullptr;
        const std::vector<std::function<void()>>* beside = nullptr;
        unsigned long number = 0;
        int unfinished = 0;
    };

    void serve_rows(int t);
    void serve_beside(std::size_t k);
    // Waits for a round after `seen`; false when the pool stops.
    bool next_round(unsigned long& seen);
    void finished();

    std::mutex one_run_at_a_time_;
    std::mutex mutex_;
    std::condition_variable round_started_;
    std::condition_variable round_finished_;
    Round round_;
    bool stopping_ = false;
    // Worker t's thread, or null when it could not start.
    std::vector<std::thread*> workers_;
    std::vector<std::thread> helpers_;
};
