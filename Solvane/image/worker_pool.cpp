/*
 * Hands numbered rounds of work to long-lived threads. run() publishes pointers to the caller's
 * jobs under mutex_ and wakes the threads; each one sees a new number, does its part and counts
 * itself off, and the last wakes run(). Jobs are read through those pointers without the lock,
 * which works because run() neither returns nor lets another round begin before the count is 0.
 */
#include "Solvane/image/worker_pool.h"

#include <system_error>

WorkerPool::WorkerPool(int workers, int helpers, const ThreadStart& start)
{
    workers_.assign(std::size_t(workers), nullptr);
    for (int t = 0; t < workers; ++t) {
        try {
            workers_[std::size_t(t)] = start([this, t] { serve_rows(t); });
        } catch (const std::system_error&) {
            // its rows go to the caller of run
        }
    }
    helpers_.reserve(std::size_t(helpers));
    for (int k = 0; k < helpers; ++k) {
        try {
            helpers_.emplace_back([this, k] { serve_beside(std::size_t(k)); });
        } catch (const std::system_error&) {
            break; // fewer jobs beside the rows
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    round_started_.notify_all();
    for (std::thread* t : workers_)
        if (t != nullptr) {
            t->join();
            delete t;
        }
    for (std::thread& h : helpers_)
        h.join();
}

void WorkerPool::run(const std::function<void(int)>& rows, const std::vector<std::function<void()>>& beside)
{
    const std::lock_guard<std::mutex> turn(one_run_at_a_time_);
    std::vector<int> not_started;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        round_.rows = &rows;
        round_.beside = &beside;
        ++round_.number;
        // Helpers count even without a job, since each wakes and calls finished(). With 4 workers,
        // one of them not started, and 3 helpers, the count is 6.
        round_.unfinished = int(helpers_.size());
        for (std::size_t t = 0; t < workers_.size(); ++t) {
            if (workers_[t] != nullptr)
                ++round_.unfinished;
            else
                not_started.push_back(int(t));
        }
    }
    round_started_.notify_all();
    for (int t : not_started)
        rows(t);
    std::unique_lock<std::mutex> lock(mutex_);
    round_finished_.wait(lock, [this] { return round_.unfinished == 0; });
    round_.rows = nullptr;
    round_.beside = nullptr;
}

bool WorkerPool::next_round(unsigned long& seen)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Comparing numbers rather than waiting for a bare signal means a thread that begins waiting
    // after the notification still takes the round.
    round_started_.wait(lock, [this, seen] { return stopping_ || round_.number != seen; });
    if (stopping_)
        return false;
    seen = round_.number;
    return true;
}

void WorkerPool::finished()
{
    bool last = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = --round_.unfinished == 0;
    }
    if (last)
        round_finished_.notify_all();
}

void WorkerPool::serve_rows(int t)
{
    unsigned long seen = 0;
    while (next_round(seen)) {
        (*round_.rows)(t);
        finished();
    }
}

void WorkerPool::serve_beside(std::size_t k)
{
    unsigned long seen = 0;
    while (next_round(seen)) {
        // There may be fewer jobs than helpers; a spare one only counts itself off.
        if (k < round_.beside->size())
            (*round_.beside)[k]();
        finished();
    }
}
