#pragma once
// Jobs on threads of their own, all joined when the group goes, so that no
// job outlives what it reads. A job whose thread cannot start is handed
// back to the caller, who decides where it runs instead.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Solvane/support/thread_start.h"

class ThreadGroup
{
public:
    explicit ThreadGroup(ThreadStart start = start_thread) : start_(std::move(start)) {}
    ~ThreadGroup() { join(); }

    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // False when the thread could not start: the job has not run.
    bool start(std::function<void()> job);
    // Joins the started threads in start order.
    void join();

private:
    ThreadStart start_;
    std::vector<std::unique_ptr<std::thread>> threads_;
};
