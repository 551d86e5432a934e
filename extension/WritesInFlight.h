#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace TolvenmarkExtension {

// Writes answered to the kernel once they are on their way, before the remote side has answered
// them: at most one per file. Every later use of the file that depends on the write (its next
// write, a read, a change of its attributes, a move or removal, a close or fsync) settles it
// first: waits for the answer and, when the answer is a failure, tries the write once more (a
// connection lost meanwhile is made again). A write that fails for good leaves its failure with
// the file, and the file's next write or close reports it, as a local file system reports a
// failed write-back; nothing is reported as written that the remote side refused.
class WritesInFlight {
public:
    using Answer = std::function<void()>;  // waits for the answer; throws the write's failure
    using Resend = std::function<void()>;  // writes the same bytes again and waits

    // The file's write in flight (the one before it is settled first).
    void add(std::uint64_t file, Answer answer, Resend resend);
    // Waits until the file has no write in flight (one being settled by another caller is waited
    // for as well).
    void settle(std::uint64_t file);
    // Settles the file's write and gives the failure kept for it, which is forgotten.
    std::exception_ptr takeFailure(std::uint64_t file);
    // Settles the file's write and forgets what it left (the file is gone).
    void forget(std::uint64_t file);
    // Settles every write in flight; failures stay with their files.
    void settleAll();
    // True when no file has a write in flight or a failure kept (no lock taken).
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

private:
    struct Entry {
        Answer answer;  // empty once answered
        Resend resend;
        std::exception_ptr failure;
        bool settling = false;
    };
    void settleLocked(std::unique_lock<std::mutex>& lock, std::uint64_t file);

    std::mutex mutex_;
    std::condition_variable settled_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace TolvenmarkExtension
