#include "Solvane/support/thread_group.h"

#include <system_error>

bool ThreadGroup::start(std::function<void()> job)
{
    // Room first: a thread that started must never go unjoined.
    threads_.reserve(threads_.size() + 1);
    try {
        threads_.emplace_back(start_(std::move(job)));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ThreadGroup::join()
{
    for (const std::unique_ptr<std::thread>& t : threads_)
        t->join();
    threads_.clear();
}
