#pragma once
#include "core/ThreadPool.h"

namespace TolvenmarkExtension {

// Where a volume's jobs run. Request work (lookups, listings, reads, writes, namespace changes)
// runs on the process-wide pool. Jobs that wait for a provider's upload (a close's flush, a
// synchronisation, an unmount's flush of every staged file) run on a pool of their own, so that
// they can never hold every thread that the work they wait on needs.
struct VolumeTasks {
    static CloudCore::ThreadPool& requests() { return CloudCore::ThreadPool::shared(); }
    // Runs request work at once when the caller is itself a request job (the host asks for a
    // removal from the answer to its lookup, which ran here) or a thread of the host's loop, which
    // only waits for the answer: handing it to a worker would add a thread switch to every such
    // request (tens of microseconds on a small file's creation, write and removal). Otherwise it is
    // queued. Used for work that is short or waits for one round trip to the remote side; reads,
    // listings and uploads stay with their pools.
    static void request(std::function<void()> job) {
        if (requests().isCurrentWorker()) return job();
        if (!CloudCore::ThreadPool::isRequestThread()) return requests().submit(std::move(job));
        try {
            job();
        } catch (...) {
            // As on a worker: a job reports its own failures.
        }
    }
    // Listings of subfolders fetched before they are asked for: a few at a time, never in the way
    // of request work.
    static CloudCore::ThreadPool& prefetches() {
        static CloudCore::ThreadPool pool(3, "tm-prefetch");
        return pool;
    }
    static CloudCore::ThreadPool& uploads() {
        static CloudCore::ThreadPool pool(4, "tm-upload");
        return pool;
    }
};

}  // namespace TolvenmarkExtension
