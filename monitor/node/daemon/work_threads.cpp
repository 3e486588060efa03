// The work pool and the timer thread of the daemon.
#include "monitor/node/daemon/work_threads.h"

namespace knvd {

work_pool::work_pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

// Jobs still in the queue are dropped, because run() looks at stop_ before it takes one; a job
// already running is waited for by join().
work_pool::~work_pool() {
    {
        // Set under the lock, so that a thread between its test of stop_ and its sleep cannot miss
        // the wake-up.
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void work_pool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void work_pool::run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // A job runs without the lock, so it may call post() itself and the other threads can take
        // jobs meanwhile.
        g.unlock();
        job();
        job = nullptr;   // what it held goes before the lock is taken again
        g.lock();
    }
}

timer_thread::timer_thread() : thread_([this] { run(); }) {}

timer_thread::~timer_thread() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void timer_thread::at(steady::time_point when, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Jobs with the same time run in the order they were added, as a multimap keeps equal
        // keys.
        jobs_.emplace(when, std::move(job));
    }
    wake_.notify_one();
}

void timer_thread::run() {
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_) {
        if (jobs_.empty()) {
            wake_.wait(g);
            continue;
        }
        auto first = jobs_.begin();
        if (first->first > steady::now()) {
            // Also woken by at(), so a new job that is due earlier becomes the first on the next
            // pass.
            wake_.wait_until(g, first->first);
            continue;
        }
        auto job = std::move(first->second);
        jobs_.erase(first);
        g.unlock();
        job();
        job = nullptr;
        g.lock();
    }
}

}  // namespace knvd
