// The daemon's own threads besides the transport threads: a pool for the
// work that may take long and one timer thread for what waits for a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace knvd {

using steady = std::chrono::steady_clock;

// Work that may take long (archive streams, large requests) runs on a few
// threads of the daemon's own, so that the transport threads stay free; no
// call holds one while it waits (for its client, a place for its stream, the
// delay of a refusal, the end of its session).
class work_pool {
public:
    explicit work_pool(unsigned n);
    ~work_pool();
    void post(std::function<void()> job);

private:
    void run();
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Runs each job at its time, on one thread; jobs are short.
class timer_thread {
public:
    timer_thread();
    ~timer_thread();
    void at(steady::time_point when, std::function<void()> job);

private:
    void run();
    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<steady::time_point, std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace knvd
