#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace CloudCore {

// A fixed set of worker threads running submitted jobs in order of submission.
//
// Jobs that block on another job's result (a reader joining a block fetch, a flush joining an
// upload) must not run on the pool that would run that other job, or the pool can starve itself:
// such work gets a pool of its own (see BlockCache and the volume's upload pool).
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads, std::string name = "pool");
    // Finishes queued jobs, then joins the workers. Run on one of the pool's own workers (a job
    // that held the last reference to the pool's owner), it leaves that worker to finish the
    // queue by itself instead of joining it.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);

    template <class F>
    auto async(F&& f) -> std::future<decltype(f())> {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        submit([task] { (*task)(); });
        return future;
    }

    std::size_t size() const { return workers_.size(); }

    // Whether the calling thread is one of this pool's workers.
    bool isCurrentWorker() const;

    // The process-wide pool for request work.
    static ThreadPool& shared();

private:
    // What the workers share; each worker keeps it alive, so a worker left running by the
    // destructor never touches the freed pool.
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Queue>& queue);
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::vector<std::thread> workers_;
    std::string name_;
};

// A serial queue: one worker running its jobs one at a time, in order.
class SerialQueue {
public:
    explicit SerialQueue(std::string name = "serial") : pool_(1, std::move(name)) {}
    void submit(std::function<void()> job) { pool_.submit(std::move(job)); }

private:
    ThreadPool pool_;
};

// Sleeps for the duration unless the stop token is triggered first. Returns true when the full
// time passed, false when cancelled.
bool cancellableSleep(std::stop_token token, std::chrono::steady_clock::duration duration);

}  // namespace CloudCore
