/*
 * Runs queued jobs on a fixed set of worker threads, and offers a sleep that a stop request cuts
 * short. Submitting appends a job under the queue's mutex and wakes one worker, which takes the
 * oldest job and runs it unlocked. Destruction raises the stopping flag, but a worker leaves only
 * once it finds the queue empty, so jobs already waiting still run.
 */
#include "core/ThreadPool.h"

#include <pthread.h>

#include <algorithm>

namespace CloudCore {

namespace {
// The queue of the pool whose worker this thread is, if any.
thread_local const void* currentQueue = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // The worker captures the shared queue and not the pool, so a detached worker can finish
        // its loop after the pool is gone.
        workers_.emplace_back([queue = queue_] { run(queue); });
        pthread_setname_np(workers_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->cv.notify_all();
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        // When a job destroys the pool from its own worker, joining would mean a thread waiting
        // for itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void ThreadPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back(std::move(job));
    }
    queue_->cv.notify_one();
}

bool ThreadPool::isCurrentWorker() const { return currentQueue == queue_.get(); }

void ThreadPool::run(const std::shared_ptr<Queue>& queue) {
    currentQueue = queue.get();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->cv.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job's exception has nowhere to go; jobs report their own failures.
        }
    }
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(8u, std::thread::hardware_concurrency() * 2), "tm-pool");
    return pool;
}

bool cancellableSleep(std::stop_token token, std::chrono::steady_clock::duration duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wakeup goes back to waiting; only the timeout or
    // a stop request ends the sleep.
    cv.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace CloudCore
