#pragma once
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CloudProvider.h"
#include "core/Errors.h"

namespace blockcache_test {

using CloudCore::ByteRange;
using CloudCore::Bytes;

// The byte at `offset` of a file, as it reads in `version`: varies with the offset inside and
// across blocks, with the file and with the version.
inline std::uint8_t contentByte(const std::string& id, std::int64_t offset, int version) {
    std::uint64_t x = static_cast<std::uint64_t>(offset) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    x += std::hash<std::string>{}(id) + static_cast<std::uint64_t>(version) * 0x51ull;
    return static_cast<std::uint8_t>(x ^ (x >> 17));
}

// A provider of synthetic files whose reads are counted and recorded, can be held at a gate until
// released, and can fail on demand. Only `read` is served.
class RecordingProvider : public CloudCore::CloudProvider {
public:
    struct ReadCall {
        std::string id;
        ByteRange range;
    };

    void setFile(const std::string& id, std::int64_t size) {
        std::lock_guard lock(mutex_);
        files_[id].size = size;
    }
    void bumpVersion(const std::string& id) {
        std::lock_guard lock(mutex_);
        ++files_[id].version;
    }
    Bytes expected(const std::string& id, std::int64_t offset, std::int64_t length, int version = -1) {
        std::lock_guard lock(mutex_);
        return contents(id, offset, length, version);
    }

    // Reads for which `hold` is true wait until release(); released reads are never held again.
    void holdIf(std::function<bool(const ReadCall&)> hold) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(hold);
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            hold_ = nullptr;
        }
        cv_.notify_all();
    }
    // Reads for which `fail` is true throw POSIXError(EIO) after any hold.
    void failIf(std::function<bool(const ReadCall&)> fail) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(fail);
    }
    // Extra bytes past the requested range in every reply (a misbehaving server).
    void setOverlong(std::int64_t extra) {
        std::lock_guard lock(mutex_);
        overlong_ = extra;
    }

    std::vector<ReadCall> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::size_t readCount() const {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    int inProgress() const {
        std::lock_guard lock(mutex_);
        return inProgress_;
    }

    std::string id() const override { return "recording"; }
    std::string displayName() const override { return "Recording"; }
    std::vector<CloudCore::CloudItem> list(const std::string&) override { throw CloudCore::POSIXError(ENOTSUP); }
    CloudCore::CloudItem stat(const std::string&) override { throw CloudCore::POSIXError(ENOTSUP); }
    void write(const std::string&, const Bytes&, std::int64_t) override { throw CloudCore::POSIXError(ENOTSUP); }
    CloudCore::CloudItem mkdir(const std::string&, const std::string&) override { throw CloudCore::POSIXError(ENOTSUP); }
    CloudCore::CloudItem rename(const std::string&, const std::string&) override { throw CloudCore::POSIXError(ENOTSUP); }
    void remove(const std::string&) override { throw CloudCore::POSIXError(ENOTSUP); }

    Bytes read(const std::string& id, ByteRange range) override {
        std::unique_lock lock(mutex_);
        ReadCall call{id, range};
        reads_.push_back(call);
        ++inProgress_;
        // The bytes are taken when the request arrives, as a server would send them.
        Bytes data = contents(id, range.lowerBound, range.count() + overlong_, -1);
        if (hold_ && hold_(call)) {
            ++held_;
            cv_.wait(lock, [&] { return released_; });
            --held_;
        }
        --inProgress_;
        if (fail_ && fail_(call)) throw CloudCore::POSIXError(EIO, "Simulated read failure");
        return data;
    }

    // readInto hands its bytes over in pieces of this size (0: all at once, as read() does). The
    // reads for which `holdAfterFirstPiece` is true wait at the gate after their first piece, and
    // the ones `fail` picks fail after it.
    void setDelivery(std::int64_t pieceBytes, std::function<bool(const ReadCall&)> holdAfterFirstPiece = nullptr) {
        std::lock_guard lock(mutex_);
        piece_ = pieceBytes;
        holdAfterFirstPiece_ = std::move(holdAfterFirstPiece);
        released_ = false;
    }

    std::int64_t readInto(const std::string& id, ByteRange range, std::uint8_t* into,
                          const std::function<void(std::int64_t)>& arrived) override {
        std::int64_t piece;
        {
            std::lock_guard lock(mutex_);
            piece = piece_;
        }
        if (piece == 0) return CloudProvider::readInto(id, range, into, arrived);
        std::unique_lock lock(mutex_);
        ReadCall call{id, range};
        reads_.push_back(call);
        ++inProgress_;
        Bytes data = contents(id, range.lowerBound, range.count(), -1);
        std::int64_t done = 0;
        const auto total = static_cast<std::int64_t>(data.size());
        while (done < total) {
            const std::int64_t n = std::min(piece, total - done);
            std::copy(data.begin() + done, data.begin() + done + n, into + done);
            done += n;
            lock.unlock();
            arrived(done);
            lock.lock();
            if (done == n && done < total) {
                if (holdAfterFirstPiece_ && holdAfterFirstPiece_(call)) {
                    ++held_;
                    cv_.wait(lock, [&] { return released_; });
                    --held_;
                }
                if (fail_ && fail_(call)) {
                    --inProgress_;
                    throw CloudCore::POSIXError(EIO, "Simulated read failure");
                }
            }
        }
        --inProgress_;
        return total;
    }

private:
    struct File {
        std::int64_t size = 0;
        int version = 0;
    };
    Bytes contents(const std::string& id, std::int64_t offset, std::int64_t length, int version) const {
        auto it = files_.find(id);
        if (it == files_.end()) throw CloudCore::POSIXError(ENOENT);
        std::int64_t end = std::min(it->second.size, offset + length);
        Bytes out;
        if (end > offset) out.reserve(static_cast<std::size_t>(end - offset));
        for (std::int64_t o = offset; o < end; ++o)
            out.push_back(contentByte(id, o, version < 0 ? it->second.version : version));
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, File> files_;
    std::vector<ReadCall> reads_;
    std::function<bool(const ReadCall&)> hold_;
    std::function<bool(const ReadCall&)> fail_;
    bool released_ = false;
    int held_ = 0;
    int inProgress_ = 0;
    std::int64_t overlong_ = 0;
    std::int64_t piece_ = 0;
    std::function<bool(const ReadCall&)> holdAfterFirstPiece_;
};

// Polls until the condition holds; false after the (generous) limit, which only a hang reaches.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace blockcache_test
