#include "sftp/SFTPClient.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "sftp/SFTPRequestError.h"
#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

std::exception_ptr protocolError(const std::string& what) {
    return std::make_exception_ptr(SFTPRequestError(SFTPClient::protocolFailure, std::nullopt,
                                                    "Malformed reply from the SFTP server: " + what));
}

// The attribute rule: absent fields get their defaults.
std::optional<SFTPAttributes> readAttributes(sshwire::Reader& reader) {
    auto flags = reader.u32();
    if (!flags) return std::nullopt;
    SFTPAttributes out;
    if (*flags & SFTPClient::attrSize) {
        auto size = reader.u64();
        if (!size) return std::nullopt;
        out.size = *size > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(*size);
    }
    if (*flags & SFTPClient::attrUIDGID) {
        auto uid = reader.u32();
        auto gid = reader.u32();
        if (!uid || !gid) return std::nullopt;
        out.uid = *uid;
        out.gid = *gid;
    }
    if (*flags & SFTPClient::attrPermissions) {
        auto permissions = reader.u32();
        if (!permissions) return std::nullopt;
        out.permissions = *permissions;
        out.isDirectory = (*permissions & 0xF000) == 0x4000;
        out.isSymbolicLink = (*permissions & 0xF000) == 0xA000;
    }
    out.modified = CloudCore::dates::distantPast();
    if (*flags & SFTPClient::attrACModTime) {
        auto atime = reader.u32();
        auto mtime = reader.u32();
        if (!atime || !mtime) return std::nullopt;
        out.modified = CloudCore::Date(std::chrono::seconds(std::int64_t(*mtime)));
    }
    if (*flags & SFTPClient::attrExtended) {
        auto count = reader.u32();
        if (!count) return std::nullopt;
        for (std::uint32_t i = 0; i < *count; ++i) {
            // Each pair is at least 8 bytes, so a count larger than the packet fails here.
            if (!reader.string() || !reader.string()) return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// ---- requests and batches ----

struct SFTPClient::BatchState {
    std::condition_variable changed;
    std::deque<Batch::Completion> answered;
    std::size_t inFlight = 0;
};

struct SFTPClient::Request {
    std::uint8_t type = 0;
    std::size_t index = 0;
    std::size_t size = 0;  // bytes of the request, for bytesInFlight
    std::uint8_t* readInto = nullptr;
    std::size_t readCapacity = 0;
    std::shared_ptr<BatchState> batch;  // null: nobody waits (a posted request, or an abandoned one)
};

SFTPClient::SFTPClient(std::function<void()> wake) : wake_(std::move(wake)) {}

SFTPClient::~SFTPClient() = default;

void SFTPClient::setOnFailure(std::function<void(std::exception_ptr)> onFailure) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(onFailure);
}

Bytes SFTPClient::packetStart(std::uint8_t type, std::uint32_t id, std::size_t fieldsSize) {
    Bytes packet;
    packet.reserve(9 + fieldsSize);
    sshwire::appendU32(packet, std::uint32_t(5 + fieldsSize));
    packet.push_back(type);
    sshwire::appendU32(packet, id);
    return packet;
}

std::uint32_t SFTPClient::enqueue(Bytes packet, std::shared_ptr<Request> request) {
    if (failure_) std::rethrow_exception(failure_);
    std::uint32_t id = nextID_++;
    if (nextID_ == 0) nextID_ = 1;
    // The id was written as 0 by the caller's packetStart; fill it in now that it is known.
    packet[5] = std::uint8_t(id >> 24);
    packet[6] = std::uint8_t(id >> 16);
    packet[7] = std::uint8_t(id >> 8);
    packet[8] = std::uint8_t(id);
    request->size = packet.size();
    bytesInFlight_ += request->size;
    inFlight_.emplace(id, std::move(request));
    output_.push_back(std::move(packet));
    return id;
}

void SFTPClient::start() {
    Bytes init;
    sshwire::appendU32(init, 5);
    init.push_back(fxpInit);
    sshwire::appendU32(init, 3);
    {
        std::lock_guard lock(mutex_);
        output_.push_back(std::move(init));
    }
    wake_();
}

template <class Ready>
bool SFTPClient::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Clock::time_point deadline,
                           Ready ready) {
    if (!await_) return changed.wait_until(lock, deadline, ready);
    while (!ready()) {
        if (Clock::now() >= deadline) return false;
        lock.unlock();
        await_(
            [&] {
                std::lock_guard relock(mutex_);
                return bool(ready());
            },
            deadline);
        lock.lock();
    }
    return true;
}

void SFTPClient::setAwait(Await await) {
    std::lock_guard lock(mutex_);
    await_ = std::move(await);
}

void SFTPClient::waitReady(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!waitUntil(lock, readyChanged_, Clock::now() + patience, [&] { return ready_ || failure_; })) {
        failLocked(std::make_exception_ptr(SFTPRequestError(SFTPClient::timedOut, std::nullopt,
                                                            "Timed out waiting for the SFTP server")),
                   lock);
        std::rethrow_exception(failure_);
    }
    if (failure_) std::rethrow_exception(failure_);
}

std::unordered_map<std::string, std::string> SFTPClient::extensions() const {
    std::lock_guard lock(mutex_);
    return extensions_;
}

SFTPClient::Batch::Batch(SFTPClient& client) : client_(client), state_(std::make_shared<BatchState>()) {}

// The count of requests in flight is the receiving thread's to lower, under the client's lock, so
// it is read under that lock too.
SFTPClient::Batch::~Batch() { client_.abandon(*state_); }

void SFTPClient::abandon(BatchState& batch) {
    std::lock_guard lock(mutex_);
    if (batch.inFlight == 0) return;
    for (auto& [id, request] : inFlight_)
        if (request->batch.get() == &batch) {
            request->batch.reset();
            request->readInto = nullptr;
            request->readCapacity = 0;
        }
    batch.inFlight = 0;
}

std::size_t SFTPClient::Batch::send(std::uint8_t type, const Bytes& fields, std::uint8_t* readInto,
                                    std::size_t readCapacity, bool sendNow) {
    Bytes packet = client_.packetStart(type, 0, fields.size());
    packet.insert(packet.end(), fields.begin(), fields.end());
    return submit(std::move(packet), type, readInto, readCapacity, sendNow);
}

std::size_t SFTPClient::Batch::sendWrite(const Bytes& handle, std::uint64_t offset, const std::uint8_t* data,
                                         std::size_t size, bool sendNow) {
    Bytes packet = client_.packetStart(fxpWrite, 0, 4 + handle.size() + 8 + 4 + size);
    sshwire::appendString(packet, handle);
    sshwire::appendU64(packet, offset);
    sshwire::appendString(packet, data, size);
    return submit(std::move(packet), fxpWrite, nullptr, 0, sendNow);
}

std::size_t SFTPClient::Batch::submit(Bytes packet, std::uint8_t type, std::uint8_t* readInto, std::size_t readCapacity,
                                      bool sendNow) {
    auto request = std::make_shared<Request>();
    request->type = type;
    request->index = sent_;
    request->readInto = readInto;
    request->readCapacity = readCapacity;
    request->batch = state_;
    {
        std::lock_guard lock(client_.mutex_);
        client_.enqueue(std::move(packet), std::move(request));
        ++state_->inFlight;
    }
    if (sendNow) client_.wake_();
    return sent_++;
}

void SFTPClient::Batch::sendQueued() { client_.wake_(); }

std::size_t SFTPClient::Batch::inFlight() const {
    std::lock_guard lock(client_.mutex_);
    return state_->inFlight + state_->answered.size();
}

std::optional<SFTPClient::Batch::Completion> SFTPClient::Batch::next(std::chrono::milliseconds patience,
                                                                    bool timeoutFailsClient) {
    std::unique_lock lock(client_.mutex_);
    if (state_->answered.empty() && state_->inFlight == 0) return std::nullopt;
    auto ready = [&] { return !state_->answered.empty() || client_.failure_; };
    if (!client_.waitUntil(lock, state_->changed, Clock::now() + patience, ready)) {
        if (!timeoutFailsClient)
            throw SFTPRequestError(SFTPClient::timedOut, std::nullopt, "Timed out waiting for the SFTP server");
        client_.failLocked(std::make_exception_ptr(SFTPRequestError(SFTPClient::timedOut, std::nullopt,
                                                                    "Timed out waiting for the SFTP server")),
                           lock);
    }
    if (!state_->answered.empty()) {
        Completion completion = std::move(state_->answered.front());
        state_->answered.pop_front();
        return completion;
    }
    std::rethrow_exception(client_.failure_);
}

SFTPClient::Reply SFTPClient::call(std::uint8_t type, const Bytes& fields, std::chrono::milliseconds patience,
                                   bool timeoutFailsClient) {
    Batch batch(*this);
    batch.send(type, fields);
    return batch.next(patience, timeoutFailsClient)->reply;
}

void SFTPClient::post(std::uint8_t type, const Bytes& fields) {
    Bytes packet = packetStart(type, 0, fields.size());
    packet.insert(packet.end(), fields.begin(), fields.end());
    auto request = std::make_shared<Request>();
    request->type = type;
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        enqueue(std::move(packet), std::move(request));
    }
    wake_();
}

// ---- failure ----

void SFTPClient::fail(std::exception_ptr error) {
    std::unique_lock lock(mutex_);
    failLocked(std::move(error), lock);
}

void SFTPClient::failLocked(std::exception_ptr error, std::unique_lock<std::mutex>& lock) {
    if (failure_) return;
    failure_ = std::move(error);
    for (auto& [id, request] : inFlight_)
        if (request->batch) request->batch->changed.notify_all();
    inFlight_.clear();
    bytesInFlight_ = 0;
    output_.clear();
    outputOffset_ = 0;
    readyChanged_.notify_all();
    if (failureReported_ || !onFailure_) return;
    failureReported_ = true;
    auto report = onFailure_;
    auto reported = failure_;
    lock.unlock();
    report(reported);
    lock.lock();
}

bool SFTPClient::failed() const {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
}

// ---- the I/O side ----

std::pair<const std::uint8_t*, std::size_t> SFTPClient::nextOutput(std::size_t most, Bytes& scratch) {
    std::lock_guard lock(mutex_);
    if (output_.empty() || most == 0) return {nullptr, 0};
    const Bytes& front = output_.front();
    const std::size_t frontLeft = front.size() - outputOffset_;
    // Small packets (most requests) go out together in one SSH packet; large ones (WRITE) as they are.
    constexpr std::size_t kGather = 32 * 1024;
    if (frontLeft >= kGather / 4 || output_.size() == 1) return {front.data() + outputOffset_, std::min(most, frontLeft)};
    scratch.clear();
    std::size_t offset = outputOffset_;
    for (const Bytes& packet : output_) {
        const std::size_t left = packet.size() - offset;
        if (!scratch.empty() && scratch.size() + left > std::min(kGather, most)) break;
        const std::size_t take = std::min(left, most - scratch.size());
        scratch.insert(scratch.end(), packet.begin() + std::ptrdiff_t(offset), packet.begin() + std::ptrdiff_t(offset + take));
        offset = 0;
        if (scratch.size() >= std::min(kGather, most)) break;
    }
    return {scratch.data(), scratch.size()};
}

void SFTPClient::consumeOutput(std::size_t count) {
    std::lock_guard lock(mutex_);
    while (count > 0 && !output_.empty()) {
        const std::size_t left = output_.front().size() - outputOffset_;
        if (count < left) {
            outputOffset_ += count;
            return;
        }
        count -= left;
        output_.pop_front();
        outputOffset_ = 0;
    }
}

bool SFTPClient::hasOutput() const {
    std::lock_guard lock(mutex_);
    return !output_.empty();
}

std::size_t SFTPClient::bytesInFlight() const {
    std::lock_guard lock(mutex_);
    return bytesInFlight_;
}

std::size_t SFTPClient::receive(const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (failure_) return size;
    std::size_t used = 0;
    while (size - used >= 4) {
        const std::uint8_t* p = data + used;
        const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        if (length == 0 || length > maxIncomingPacket) {
            failLocked(protocolError("packet length " + std::to_string(length)), lock);
            return size;
        }
        if (size - used - 4 < length) break;
        dispatch(p + 4, length, lock);
        used += 4 + std::size_t(length);
        if (failure_) return size;
    }
    return used;
}

void SFTPClient::dispatch(const std::uint8_t* packet, std::size_t length, std::unique_lock<std::mutex>& lock) {
    repliesHandled_.fetch_add(1, std::memory_order_relaxed);
    sshwire::Reader reader(packet, length);
    const std::uint8_t type = *reader.byte();
    if (type == fxpVersion) {
        auto version = reader.u32();
        if (!version || ready_) return failLocked(protocolError("VERSION"), lock);
        while (reader.remaining() > 0) {
            auto name = reader.text();
            auto value = reader.text();
            if (!name || !value) break;  // a malformed list of extensions: the rest is not used
            extensions_.insert_or_assign(*name, *value);
        }
        ready_ = true;
        readyChanged_.notify_all();
        return;
    }
    auto id = reader.u32();
    if (!id) return failLocked(protocolError("no request id"), lock);
    auto found = inFlight_.find(*id);
    if (found == inFlight_.end()) return failLocked(protocolError("reply to no request"), lock);
    std::shared_ptr<Request> request = std::move(found->second);
    inFlight_.erase(found);
    bytesInFlight_ -= std::min(bytesInFlight_, request->size);

    Reply reply;
    reply.type = type;
    bool valid = true;
    switch (type) {
        case fxpStatus: {
            auto code = reader.u32();
            valid = code.has_value();
            if (valid) {
                reply.status = *code;
                // The message and language tag are optional in practice.
                if (auto message = reader.text()) reply.message = std::move(*message);
            }
            break;
        }
        case fxpHandle: {
            auto handle = reader.string();
            valid = handle && handle->size() <= 256;
            if (valid) reply.handle = std::move(*handle);
            break;
        }
        case fxpData: {
            auto size = reader.u32();
            valid = size && reader.remaining() >= *size && request->type == fxpRead &&
                    (!request->batch || *size <= request->readCapacity);
            if (valid) {
                reply.dataLength = *size;
                if (request->readInto && *size > 0) std::memcpy(request->readInto, reader.current(), *size);
            }
            break;
        }
        case fxpName: {
            auto count = reader.u32();
            // Every entry takes at least 12 bytes: a count beyond that is a lie.
            valid = count && std::size_t(*count) <= reader.remaining() / 12;
            if (valid && request->batch) reply.names.reserve(*count);
            for (std::uint32_t i = 0; valid && i < *count; ++i) {
                auto name = reader.text();
                auto longName = reader.string();
                auto attributes = name && longName ? readAttributes(reader) : std::nullopt;
                valid = attributes.has_value();
                if (valid && request->batch) reply.names.push_back({std::move(*name), *attributes});
            }
            break;
        }
        case fxpAttrs: {
            if (reader.remaining() >= 4) {
                const std::uint8_t* f = reader.current();
                reply.attributeFlags = (std::uint32_t(f[0]) << 24) | (std::uint32_t(f[1]) << 16) | (std::uint32_t(f[2]) << 8) | f[3];
            }
            auto attributes = readAttributes(reader);
            valid = attributes.has_value();
            if (valid) reply.attributes = *attributes;
            break;
        }
        case fxpExtendedReply:
            reply.extended.assign(reader.current(), reader.current() + reader.remaining());
            break;
        default: valid = false;
    }
    if (!valid) return failLocked(protocolError("packet type " + std::to_string(type)), lock);
    if (!request->batch) return;
    BatchState& batch = *request->batch;
    if (batch.inFlight > 0) --batch.inFlight;
    batch.answered.push_back(Batch::Completion{request->index, std::move(reply)});
    batch.changed.notify_all();
}

// ---- encoding ----

void SFTPClient::appendAttributes(Bytes& out, const NewAttributes& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= attrSize;
    if (a.permissions) flags |= attrPermissions;
    if (a.accessTime || a.modificationTime) flags |= attrACModTime;
    sshwire::appendU32(out, flags);
    if (a.size) sshwire::appendU64(out, *a.size);
    if (a.permissions) sshwire::appendU32(out, *a.permissions);
    if (flags & attrACModTime) {
        sshwire::appendU32(out, a.accessTime.value_or(a.modificationTime.value_or(0)));
        sshwire::appendU32(out, a.modificationTime.value_or(a.accessTime.value_or(0)));
    }
}

Bytes SFTPClient::pathFields(const std::string& path) {
    Bytes out;
    sshwire::appendString(out, path);
    return out;
}

Bytes SFTPClient::pathFields(const std::string& path, const NewAttributes& attributes) {
    Bytes out = pathFields(path);
    appendAttributes(out, attributes);
    return out;
}

Bytes SFTPClient::twoPathFields(const std::string& from, const std::string& to) {
    Bytes out;
    sshwire::appendString(out, from);
    sshwire::appendString(out, to);
    return out;
}

Bytes SFTPClient::openFields(const std::string& path, std::uint32_t flags, const NewAttributes& attributes) {
    Bytes out = pathFields(path);
    sshwire::appendU32(out, flags);
    appendAttributes(out, attributes);
    return out;
}

Bytes SFTPClient::handleFields(const Bytes& handle) {
    Bytes out;
    sshwire::appendString(out, handle);
    return out;
}

Bytes SFTPClient::readFields(const Bytes& handle, std::uint64_t offset, std::uint32_t length) {
    Bytes out = handleFields(handle);
    sshwire::appendU64(out, offset);
    sshwire::appendU32(out, length);
    return out;
}

Bytes SFTPClient::extendedFields(std::string_view name, const std::vector<std::string>& strings) {
    Bytes out;
    sshwire::appendString(out, name);
    for (const auto& s : strings) sshwire::appendString(out, s);
    return out;
}

}  // namespace TolvenmarkSFTP
