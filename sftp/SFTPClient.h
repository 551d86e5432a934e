#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Bytes.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SFTPTypes.h"

namespace TolvenmarkSFTP {

// SFTP version 3 (the protocol OpenSSH speaks) on one byte stream, with any number of requests in
// flight from any number of threads: each request carries its own id, and each reply is handed to
// the caller that waits for that id, in whatever order the replies come.
//
// The stream itself belongs to someone else, the I/O side: it takes what is to be sent with
// `nextOutput`/`consumeOutput` and hands over what arrives with `receive`, from one thread.
//
// A failure of the stream, a malformed or unexpected reply, or a wait that runs out of time fails
// the client for good: every request in flight and every later one fails with that error, so no
// reply can ever reach a request it does not belong to.
//
// Threads: one mutex guards the requests in flight, the output queue and the failure; it is held
// while a reply is parsed (and a READ reply copied to its caller's buffer), never while the I/O side
// writes or a caller waits.
class SFTPClient {
public:
    // Packet types, status codes, open flags and attribute flags of version 3.
    enum : std::uint8_t {
        fxpInit = 1, fxpVersion = 2, fxpOpen = 3, fxpClose = 4, fxpRead = 5, fxpWrite = 6, fxpLstat = 7,
        fxpFstat = 8, fxpSetstat = 9, fxpFsetstat = 10, fxpOpendir = 11, fxpReaddir = 12, fxpRemove = 13,
        fxpMkdir = 14, fxpRmdir = 15, fxpRealpath = 16, fxpStat = 17, fxpRename = 18, fxpReadlink = 19,
        fxpStatus = 101, fxpHandle = 102, fxpData = 103, fxpName = 104, fxpAttrs = 105, fxpExtended = 200,
        fxpExtendedReply = 201,
    };
    enum : std::uint32_t {
        fxOK = 0, fxEOF = 1, fxNoSuchFile = 2, fxPermissionDenied = 3, fxFailure = 4, fxBadMessage = 5,
        fxNoConnection = 6, fxConnectionLost = 7, fxOpUnsupported = 8,
    };
    enum : std::uint32_t { fxfRead = 0x01, fxfWrite = 0x02, fxfAppend = 0x04, fxfCreat = 0x08, fxfTrunc = 0x10, fxfExcl = 0x20 };
    enum : std::uint32_t { attrSize = 0x01, attrUIDGID = 0x02, attrPermissions = 0x04, attrACModTime = 0x08, attrExtended = 0x80000000u };

    // Codes of the failures that are not the server's answer (SFTPRequestError's library code).
    static constexpr int channelClosed = SFTPRequestError::channelClosed;
    static constexpr int timedOut = SFTPRequestError::timedOut;
    static constexpr int protocolFailure = SFTPRequestError::protocolFailure;

    // The longest packet accepted from the server. Larger ones fail the client (no allocation by
    // an untrusted size).
    static constexpr std::uint32_t maxIncomingPacket = 1024 * 1024;

    // Attributes to send (SETSTAT, OPEN, MKDIR): only the fields given.
    struct NewAttributes {
        std::optional<std::uint64_t> size;
        std::optional<std::uint32_t> permissions;
        std::optional<std::uint32_t> accessTime, modificationTime;  // sent together
    };

    struct NameEntry {
        std::string name;
        SFTPAttributes attributes;
    };

    // One reply, as far as its type carries fields.
    struct Reply {
        std::uint8_t type = 0;
        std::uint32_t status = 0;        // STATUS
        std::string message;             // STATUS
        CloudCore::Bytes handle;         // HANDLE
        std::size_t dataLength = 0;      // DATA: bytes placed in the request's buffer
        SFTPAttributes attributes;       // ATTRS
        std::uint32_t attributeFlags = 0;  // ATTRS: which fields the server sent
        std::vector<NameEntry> names;    // NAME
        CloudCore::Bytes extended;       // EXTENDED_REPLY: the fields after the request id
    };

    struct BatchState;

    // The requests that one caller waits for together. Each send gives the request's index in
    // the batch (0, 1, ...); `next` gives the answered ones in the order their replies came.
    // Leaving a batch with requests still in flight abandons them: their replies are dropped, and
    // nothing is written into the caller's buffers any more.
    class Batch {
    public:
        explicit Batch(SFTPClient& client);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Sends a request: its type and the fields after the request id. A READ may name the buffer
        // its data goes to (room for the length asked). With `sendNow` false the request only
        // joins the output, to go with the next one sent (or `sendQueued`).
        std::size_t send(std::uint8_t type, const CloudCore::Bytes& fields, std::uint8_t* readInto = nullptr,
                         std::size_t readCapacity = 0, bool sendNow = true);
        // A WRITE of the bytes at the offset through the handle.
        std::size_t sendWrite(const CloudCore::Bytes& handle, std::uint64_t offset, const std::uint8_t* data,
                              std::size_t size, bool sendNow = true);
        void sendQueued();

        struct Completion {
            std::size_t index = 0;
            Reply reply;
        };
        // The next answered request. Waits until one is answered; gives nothing when none is in
        // flight. Throws the client's failure, also a time-out: when no reply of this batch comes
        // for `patience`, the client fails with SFTPRequestError (timed out). With
        // `timeoutFailsClient` false only this wait fails: the batch's late replies are dropped
        // when they come (each request has an id of its own, so none can reach another request).
        std::optional<Completion> next(std::chrono::milliseconds patience, bool timeoutFailsClient = true);
        std::size_t inFlight() const;

    private:
        friend class SFTPClient;
        // Queues the request's packet (its id is set here) as one of this batch.
        std::size_t submit(CloudCore::Bytes packet, std::uint8_t type, std::uint8_t* readInto, std::size_t readCapacity,
                           bool sendNow);
        SFTPClient& client_;
        std::shared_ptr<BatchState> state_;
        std::size_t sent_ = 0;
    };

    // `send` is called (with no lock held) when requests were queued: the I/O side sends the
    // output, on the caller's thread or its own.
    explicit SFTPClient(std::function<void()> send);
    ~SFTPClient();
    SFTPClient(const SFTPClient&) = delete;
    SFTPClient& operator=(const SFTPClient&) = delete;

    // Queues SSH_FXP_INIT (version 3). The VERSION reply makes the client ready.
    void start();
    // Waits until the server's VERSION arrived; throws the failure or, after `patience`, a time-out.
    void waitReady(std::chrono::milliseconds patience);
    // The extensions the server announced, with their data ("posix-rename@openssh.com" → "1").
    std::unordered_map<std::string, std::string> extensions() const;

    // One request, waited for. Throws the client's failure (see Batch::next for the time-out).
    Reply call(std::uint8_t type, const CloudCore::Bytes& fields, std::chrono::milliseconds patience,
               bool timeoutFailsClient = true);
    // A request whose reply nobody waits for (closing a handle): errors are dropped.
    void post(std::uint8_t type, const CloudCore::Bytes& fields);

    // Fails the client (idempotent): every request in flight and every later one fails with `error`.
    void fail(std::exception_ptr error);
    bool failed() const;
    // Called once, with no lock held and the error, when the client fails (so the I/O side can
    // give up the connection).
    void setOnFailure(std::function<void(std::exception_ptr)> onFailure);

    // How a caller waits for replies: by default on the client's condition; the I/O side may give
    // a function that waits until `ready` holds or the deadline passes, taking in replies itself
    // meanwhile (so a reply needs no hand-over between threads). Set before the first request.
    using Await = std::function<void(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline)>;
    void setAwait(Await await);

    // ---- the I/O side ----
    // The front of the output, at most `most` bytes: a stable span until consumeOutput takes it
    // (several small packets are copied together into `scratch`).
    std::pair<const std::uint8_t*, std::size_t> nextOutput(std::size_t most, CloudCore::Bytes& scratch);
    void consumeOutput(std::size_t count);
    bool hasOutput() const;
    // Takes whole packets from the arriving bytes; returns how many bytes it used (the rest is
    // handed again, with more, on the next call).
    std::size_t receive(const std::uint8_t* data, std::size_t size);
    // Bytes of requests sent and not answered yet (for choosing the least busy channel).
    std::size_t bytesInFlight() const;
    // How many replies have been handed to their requests so far (the I/O side stops reading ahead
    // once one came, so its caller can go on).
    std::uint64_t repliesHandled() const { return repliesHandled_.load(std::memory_order_relaxed); }

    // ---- encoding of request fields ----
    static CloudCore::Bytes pathFields(const std::string& path);
    static CloudCore::Bytes pathFields(const std::string& path, const NewAttributes& attributes);
    static CloudCore::Bytes twoPathFields(const std::string& from, const std::string& to);
    static CloudCore::Bytes openFields(const std::string& path, std::uint32_t flags, const NewAttributes& attributes);
    static CloudCore::Bytes handleFields(const CloudCore::Bytes& handle);
    static CloudCore::Bytes readFields(const CloudCore::Bytes& handle, std::uint64_t offset, std::uint32_t length);
    static CloudCore::Bytes extendedFields(std::string_view name, const std::vector<std::string>& strings);
    static void appendAttributes(CloudCore::Bytes& out, const NewAttributes& attributes);

private:
    struct Request;
    std::uint32_t enqueue(CloudCore::Bytes packet, std::shared_ptr<Request> request);  // locked
    CloudCore::Bytes packetStart(std::uint8_t type, std::uint32_t id, std::size_t fieldsSize);
    void dispatch(const std::uint8_t* packet, std::size_t length, std::unique_lock<std::mutex>& lock);
    void failLocked(std::exception_ptr error, std::unique_lock<std::mutex>& lock);
    void abandon(BatchState& batch);
    template <class Ready>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   std::chrono::steady_clock::time_point deadline, Ready ready);

    const std::function<void()> wake_;
    std::function<void(std::exception_ptr)> onFailure_;
    Await await_;

    mutable std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::deque<CloudCore::Bytes> output_;
    std::size_t outputOffset_ = 0;  // bytes of the front packet already taken
    std::uint32_t nextID_ = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<Request>> inFlight_;
    std::size_t bytesInFlight_ = 0;
    std::atomic<std::uint64_t> repliesHandled_{0};
    bool ready_ = false;
    std::unordered_map<std::string, std::string> extensions_;
    std::exception_ptr failure_;
    bool failureReported_ = false;
};

}  // namespace TolvenmarkSFTP
