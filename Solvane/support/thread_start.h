#pragma once
// How a thread is started for a job, replaceable so that tests can make a
// start fail: a start that fails throws std::system_error, and the caller
// decides where the job runs instead.

#include <functional>
#include <thread>

// Starts one thread for a job; a start that fails throws std::system_error.
using ThreadStart = std::function<std::thread*(std::function<void()>)>;

std::thread* start_thread(std::function<void()> job);
