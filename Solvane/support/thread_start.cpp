/*
 * Starts a job on a heap-allocated thread, which the caller owns.
 */
#include "Solvane/support/thread_start.h"

std::thread* start_thread(std::function<void()> job)
{
    return new std::thread(std::move(job));
}
