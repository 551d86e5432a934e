/*
 * Holds writes whose answers are still outstanding and resolves each on the thread of the caller
 * that next needs the file. Callers go through settleLocked, which moves the callbacks out of the
 * entry, runs them with the mutex released and marks the entry as settling, so that other callers
 * for that file wait on the condition variable. An entry stays in the map while it has a write
 * pending or a failure kept, and count_ mirrors the map's size for empty().
 */
#include "extension/WritesInFlight.h"

#include <vector>

namespace TolvenmarkExtension {

// Enters and returns with the lock held but releases it in between, so iterators into entries_
// taken before the call must be looked up again. Each round starts with a fresh find for the same
// reason.
void WritesInFlight::settleLocked(std::unique_lock<std::mutex>& lock, std::uint64_t file) {
    for (;;) {
        auto it = entries_.find(file);
        if (it == entries_.end() || (!it->second.settling && !it->second.answer)) return;
        if (it->second.settling) {
            settled_.wait(lock);
            continue;
        }
        Answer answer = std::move(it->second.answer);
        Resend resend = std::move(it->second.resend);
        it->second.answer = nullptr;
        it->second.resend = nullptr;
        it->second.settling = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            answer();
        } catch (...) {
            try {
                if (resend) resend();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        // Only a settling caller removes an entry that is being settled: it is still there.
        it = entries_.find(file);
        it->second.settling = false;
        if (failure && !it->second.failure) it->second.failure = failure;
        if (!it->second.failure) {
            entries_.erase(it);
            count_.store(entries_.size(), std::memory_order_release);
        }
        settled_.notify_all();
    }
}

void WritesInFlight::add(std::uint64_t file, Answer answer, Resend resend) {
    std::unique_lock lock(mutex_);
    settleLocked(lock, file);
    Entry& entry = entries_[file];
    entry.answer = std::move(answer);
    entry.resend = std::move(resend);
    count_.store(entries_.size(), std::memory_order_release);
}

void WritesInFlight::settle(std::uint64_t file) {
    if (empty()) return;
    std::unique_lock lock(mutex_);
    settleLocked(lock, file);
}

std::exception_ptr WritesInFlight::takeFailure(std::uint64_t file) {
    if (empty()) return nullptr;
    std::unique_lock lock(mutex_);
    settleLocked(lock, file);
    auto it = entries_.find(file);
    if (it == entries_.end()) return nullptr;
    std::exception_ptr failure = std::move(it->second.failure);
    entries_.erase(it);
    count_.store(entries_.size(), std::memory_order_release);
    return failure;
}

void WritesInFlight::forget(std::uint64_t file) { (void)takeFailure(file); }

void WritesInFlight::settleAll() {
    if (empty()) return;
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> files;
    files.reserve(entries_.size());
    for (const auto& [file, entry] : entries_) files.push_back(file);
    // The ids were copied first because settling erases entries and drops the lock; an id whose
    // entry has gone meanwhile returns at once.
    for (auto file : files) settleLocked(lock, file);
}

}  // namespace TolvenmarkExtension
