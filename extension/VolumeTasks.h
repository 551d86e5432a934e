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
    // removal from the answer to its lookup, which ran here): handing it to another worker would
    // only add a thread switch to every such request. Otherwise it is queued.
    static void request(std::function<void()> job) {
        if (requests().isCurrentWorker())
            job();
        else
            requests().submit(std::move(job));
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
