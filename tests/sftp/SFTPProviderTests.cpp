/*
 * Exercises SFTPProvider through its public calls against an in-memory transport, checking
 * results, error codes, cache contents and the number of transport calls. Each test builds a
 * Harness, which gives the provider a FakeTransport and a clock moved by hand, and keeps a pointer
 * to the transport for scripting and counting. Most operations pass through record(), which logs
 * the call and may throw the next scripted failure before the fake's files change. The fake is
 * keyed by server path while the provider is called with ids relative to the account's root; with
 * the default root "/" the two coincide.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/SFTPClient.h"
#include "sftp/SFTPProvider.h"
#include "sftp/SFTPRequestError.h"

using namespace TolvenmarkSFTP;
using CloudCore::Bytes;
using CloudCore::POSIXError;

namespace {

// The UUID is fixed so that the provider's id can be compared with a literal. The root is the
// server folder that ids are relative to, and readOnly makes the provider refuse changes.
SFTPAccount account(const std::string& root = "/", bool readOnly = false) {
    return SFTPAccount(*CloudCore::UUID::parse("12345678-90AB-CDEF-1234-567890ABCDEF"), "Drive", "127.0.0.1", 22, "u",
                       SFTPAccount::AuthMethod::password, root, std::nullopt, CloudCore::now(), readOnly);
}

// A transport whose answers the test scripts; it counts every call.
class FakeTransport : public SFTPTransport {
public:
    // The fake's methods hold this while they touch calls, failures or files, because some tests
    // run operations on two threads. It is not recursive: record() and statOf() lock it themselves
    // and must be called without it. Hooks run with it released, so a hook may call back into the
    // fake.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void()> onConnect;
    std::function<void(const std::string&)> onStat;  // runs before a stat answers
    // Scripted failures, consumed in order, per operation name.
    std::map<std::string, std::deque<std::exception_ptr>> failures;
    std::map<std::string, SFTPAttributes> files;  // path -> attributes
    std::vector<SFTPEntry> listing;
    // Off by default, so replacingRename() answers false and a replacing move has to manage with
    // plain renames.
    bool offersReplacingRename = false;

    // Matches the whole logged string, so "beginOpen /x" does not count "beginOpen /x created".
    // Calls that failed are included, because record() logs before it throws; retries therefore
    // show up as extra calls.
    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        return int(std::count(calls.begin(), calls.end(), name));
    }
    // Queues one failure for one future call of that operation. Two queued failures hit two
    // successive calls, which is how a test fails both an attempt and its repeat.
    void fail(const std::string& name, std::exception_ptr error) {
        std::lock_guard lock(mutex);
        failures[name].push_back(error);
    }
    // Operations call this first, so a scripted failure leaves files as they were. A test that
    // needs the change to have reached the server before the failure must edit files itself.
    void record(const std::string& name) {
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex);
            calls.push_back(name);
            auto& queue = failures[name];
            if (!queue.empty()) {
                error = queue.front();
                queue.pop_front();
            }
        }
        // A null entry uses up its place in the queue but throws nothing, so a script can let one
        // call through and fail the one after it.
        if (error) std::rethrow_exception(error);
    }
    static std::exception_ptr status(std::uint32_t code) { return std::make_exception_ptr(SFTPRequestError::status(code)); }
    // A failure of the channel itself, carrying no status code from the server, as opposed to
    // status(), which stands for a server's reply.
    static std::exception_ptr socketError() {
        return std::make_exception_ptr(SFTPRequestError(SFTPRequestError::channelClosed, std::nullopt, "socket"));
    }
    SFTPAttributes statOf(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) throw SFTPRequestError::status(SFTPClient::fxNoSuchFile);
        return it->second;
    }

    // The hook runs before the call is logged or fails. While a hook blocks, count("connect") does
    // not yet include this attempt, and files added by the hook are there once the connection is
    // up.
    void connect() override {
        if (onConnect) onConnect();
        record("connect");
    }
    void disconnect() noexcept override {
        std::lock_guard lock(mutex);
        calls.push_back("disconnect");
    }
    std::vector<SFTPEntry> list(const std::string&) override {
        record("list");
        return listing;
    }
    // The attributes are copied before the hook runs, so the caller receives the state from before
    // whatever the hook changes. That is what lets a test put another operation between the
    // server's answer and its arrival.
    SFTPAttributes stat(const std::string& path) override {
        record("stat");
        auto attributes = statOf(path);
        if (onStat) onStat(path);
        return attributes;
    }
    // Returns exactly the requested length without looking at the file's size, so any shortening
    // at the end of the file must be the provider's work. Every byte holds the low eight bits of
    // the offset, which shows where the provider asked to read: offset 10 gives bytes of value 10.
    Bytes read(const std::string&, std::int64_t offset, std::int64_t length) override {
        record("read");
        return Bytes(std::size_t(length), std::uint8_t(offset));
    }
    void write(const std::string&, std::int64_t, const Bytes&) override { record("write"); }
    // Ignores the offset the caller passes and grows the stored size, as a server adding to the
    // end would. The returned size can therefore differ from the caller's offset plus the data
    // length.
    std::optional<std::int64_t> append(const std::string& path, std::int64_t, const Bytes& data) override {
        record("append");
        std::lock_guard lock(mutex);
        auto& attributes = files[path];
        attributes.size += std::int64_t(data.size());
        return attributes.size;
    }
    // The path and the creation flag become part of the logged name, so tests can check both
    // through count(). No scripted failure applies here.
    void beginOpen(const std::string& path, bool afterCreation) override {
        std::lock_guard lock(mutex);
        calls.push_back("beginOpen " + path + (afterCreation ? " created" : ""));
    }
    void endOpen(const std::string& path) override {
        std::lock_guard lock(mutex);
        calls.push_back("endOpen " + path);
    }
    SFTPAttributes createFile(const std::string& path, std::optional<std::uint32_t> mode) override {
        record("createFile");
        std::lock_guard lock(mutex);
        return files[path] = SFTPAttributes{false, false, 0, {}, mode, 0, 0};
    }
    // With no mode given, only the directory type bit is stored. Permission bits seen in a result
    // have to come from the provider.
    void mkdir(const std::string& path, std::optional<std::uint32_t> mode) override {
        record("mkdir");
        std::lock_guard lock(mutex);
        files[path] = SFTPAttributes{true, false, 0, {}, 040000 | mode.value_or(0), 0, 0};
    }
    void remove(const std::string& path) override {
        record("remove");
        std::lock_guard lock(mutex);
        if (!files.erase(path)) throw SFTPRequestError::status(SFTPClient::fxNoSuchFile);
    }
    void rmdir(const std::string& path) override {
        record("rmdir");
        std::lock_guard lock(mutex);
        if (!files.erase(path)) throw SFTPRequestError::status(SFTPClient::fxNoSuchFile);
    }
    // Refuses an existing target with a plain FAILURE, so a replacing move must first get the old
    // target out of the way. The source is checked first: a repeat after a completed rename gets
    // "no such file", not FAILURE.
    void rename(const std::string& from, const std::string& to) override {
        record("rename");
        std::lock_guard lock(mutex);
        auto it = files.find(from);
        if (it == files.end()) throw SFTPRequestError::status(SFTPClient::fxNoSuchFile);
        if (files.count(to)) throw SFTPRequestError::status(SFTPClient::fxFailure);
        files[to] = it->second;
        files.erase(from);
    }
    void setAttributes(const std::string&, std::optional<std::int64_t>, std::optional<std::uint32_t>,
                       std::optional<CloudCore::Date>) override {
        record("setAttributes");
    }
    std::optional<std::string> capturedHostKey() override { return "ssh-ed25519 AAAA"; }
    std::optional<CloudSpace> statvfs(const std::string&) override {
        record("statvfs");
        return CloudSpace{100, 50, 40};
    }
    // False means the server does not offer the operation and nothing was changed; the caller must
    // then take another route. The call is logged in either case, under its own name, so failures
    // scripted for "rename" do not affect it.
    bool replacingRename(const std::string& from, const std::string& to) override {
        record("replacingRename");
        if (!offersReplacingRename) return false;
        std::lock_guard lock(mutex);
        auto it = files.find(from);
        if (it == files.end()) throw SFTPRequestError::status(SFTPClient::fxNoSuchFile);
        files[to] = it->second;
        files.erase(from);
        return true;
    }
};

// Owns the provider, which in turn owns the transport; the raw transport pointer is valid only as
// long as the provider is. The clock callback captures this, so a Harness must stay where it was
// constructed. The provider is declared after the clock and so is destroyed before it.
struct Harness {
    FakeTransport* transport;
    // An arbitrary fixed start. Time moves only through advance(), so back-off tests neither sleep
    // nor depend on the machine's clock.
    CloudCore::Date clock = CloudCore::Date(std::chrono::seconds(1'000'000'000));
    std::unique_ptr<SFTPProvider> provider;
    explicit Harness(SFTPAccount a = account()) {
        auto t = std::make_unique<FakeTransport>();
        transport = t.get();
        provider = std::make_unique<SFTPProvider>(a, SFTPCredentials{}, std::move(t), [this] { return clock; });
    }
    void advance(double seconds) { clock += std::chrono::microseconds(std::int64_t(seconds * 1e6)); }
};

// Runs f and returns the POSIX code of the error it threw, or 0 if it returned normally.
// Exceptions of other types pass through, which makes an unmapped error fail the test instead of
// looking like a code.
int posixCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const POSIXError& e) {
        return e.code();
    } catch (const CloudCore::ProviderFailure& e) {
        return e.posixCode();
    }
    return 0;
}

// The octal modes include the file type: 0100000 marks a regular file and 040000 a directory,
// followed by the permission bits.
SFTPAttributes file(std::int64_t size) { return SFTPAttributes{false, false, size, {}, 0100644, 0, 0}; }
SFTPAttributes directory() { return SFTPAttributes{true, false, 0, {}, 040755, 0, 0}; }

}  // namespace

// Checks the mapping between ids and server paths in both directions, for a rooted account and for
// one whose root is "/", and then that listed items carry ids rather than server paths.
TEST(SFTPProviderPaths, IdsAndServerPaths) {
    Harness rooted(account("/home/u"));
    auto& p = *rooted.provider;
    EXPECT_EQ(p.id(), "sftp-12345678-90AB-CDEF-1234-567890ABCDEF");
    EXPECT_EQ(p.remotePath("/a/b"), "/home/u/a/b");
    EXPECT_EQ(p.remotePath("/"), "/home/u");
    EXPECT_EQ(p.remotePath(""), "/home/u");
    EXPECT_EQ(p.itemID("/home/u/a"), "/a");
    EXPECT_EQ(p.itemID("/home/u"), "/");
    // "/home/user/x" begins with the characters of "/home/u" but is not below that folder. The
    // root may only be stripped at a slash, so the path comes back whole.
    EXPECT_EQ(p.itemID("/home/user/x"), "/home/user/x");
    EXPECT_EQ(SFTPProvider::parentID("/a/b"), "/a");
    EXPECT_EQ(SFTPProvider::parentID("/a"), "/");
    EXPECT_EQ(SFTPProvider::parentID("/"), std::nullopt);
    EXPECT_EQ(SFTPProvider::parentID("/a/b/"), "/a");
    EXPECT_EQ(SFTPProvider::childID("/", "x"), "/x");
    EXPECT_EQ(SFTPProvider::childID("", "x"), "/x");
    EXPECT_EQ(SFTPProvider::childID("/a", "x"), "/a/x");
    Harness plain;
    EXPECT_EQ(plain.provider->remotePath("/a"), "/a");
    EXPECT_EQ(plain.provider->itemID("/a"), "/a");

    rooted.transport->listing = {SFTPEntry{"a", "/home/u/a", false, false, 3, {}, 0100644, 1, 2},
                                 SFTPEntry{"b", "/home/u/b", true, false, 0, {}, 040755, 1, 2}};
    auto items = p.list("/");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "/a");
    EXPECT_EQ(items[0].parentID, "/");
    EXPECT_EQ(items[1].name, "b");
    EXPECT_TRUE(items[1].isDirectory);
    // Listed items are answered from the cache.
    EXPECT_EQ(p.stat("/a").size, 3);
    EXPECT_EQ(rooted.transport->count("stat"), 0);
    rooted.transport->files["/home/u"] = directory();
    // The empty id stands for the root just as "/" does: the item comes back with id "/" and
    // without a parent.
    auto root = p.stat("");
    EXPECT_EQ(root.id, "/");
    EXPECT_EQ(root.name, "/");
    EXPECT_FALSE(root.parentID);
}

// Holds the transport's connect until released, and tells when it began.
struct HeldConnect {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    // Runs on the connecting thread. It reports the start and then blocks until release(), or for
    // at most 30 seconds so that a broken test does not hang for good. The flags, read under the
    // mutex, keep a notification from being lost if it comes before the wait.
    void hold() {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    bool waitUntilStarted() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// Waits (bounded) until the provider has that many operations waiting for a connect in flight.
bool waitForConnectWaiters(SFTPProvider& provider, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (provider.connectWaiters() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SFTPProviderConnection, ConcurrentOperationsShareOneConnect) {
    // Both succeed through one connect.
    Harness h;
    h.transport->files["/f"] = file(10);
    HeldConnect held;
    h.transport->onConnect = [&] { held.hold(); };
    std::optional<CloudCore::CloudItem> stated;
    Bytes read;
    // The first thread starts the connect and is stopped inside it by the hook. The second is
    // started only after that, so it is certain which thread owns the attempt and which one waits.
    std::thread a([&] { stated = h.provider->stat("/f"); });
    ASSERT_TRUE(held.waitUntilStarted());
    std::thread b([&] { read = h.provider->read("/f", {0, 5}); });
    // The second operation is waiting for the first one's attempt before it is let go.
    ASSERT_TRUE(waitForConnectWaiters(*h.provider, 1));
    held.release();
    a.join();
    b.join();
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->size, 10);
    EXPECT_EQ(read.size(), 5u);
    EXPECT_EQ(h.transport->count("connect"), 1);
    EXPECT_EQ(h.provider->generation(), 1);
    EXPECT_EQ(h.provider->connectWaiters(), 0);

    // Both fail with the one attempt's error.
    Harness failing;
    HeldConnect failingHeld;
    failing.transport->onConnect = [&] { failingHeld.hold(); };
    // One failure is scripted. If the second operation made its own attempt, that attempt would
    // succeed and its stat would end in ENOENT, as the fake has no /f; ENOTCONN from both shows
    // that they shared the error.
    failing.transport->fail("connect", std::make_exception_ptr(SFTPProviderError::connectionFailed("refused")));
    int first = 0, second = 0;
    std::thread c([&] { first = posixCode([&] { failing.provider->list("/"); }); });
    ASSERT_TRUE(failingHeld.waitUntilStarted());
    std::thread d([&] { second = posixCode([&] { failing.provider->stat("/f"); }); });
    ASSERT_TRUE(waitForConnectWaiters(*failing.provider, 1));
    failingHeld.release();
    c.join();
    d.join();
    EXPECT_EQ(first, ENOTCONN);
    EXPECT_EQ(second, ENOTCONN);
    EXPECT_EQ(failing.transport->count("connect"), 1);
    // Two operations failed but only one attempt did. Counting per operation would lengthen the
    // back-off with the number of callers.
    EXPECT_EQ(failing.provider->consecutiveConnectFailures(), 1);
}

TEST(SFTPProviderConnection, BackOffAfterFailures) {
    Harness h;
    h.transport->files["/"] = directory();
    auto refused = std::make_exception_ptr(SFTPProviderError::connectionFailed("refused"));
    // Seconds to wait after each failure in a row: doubling from 1, with the sixth step held at 30
    // instead of 32 and staying there.
    const double delays[] = {1, 2, 4, 8, 16, 30, 30};
    int connects = 0;
    for (double delay : delays) {
        // For a delay of 4 the pass goes: the stat tries to connect and fails, 3.5 seconds later
        // the list is refused without a connect, and 0.5 seconds after that the wait is over. The
        // next pass's stat then makes a real attempt at exactly that moment.
        h.transport->fail("connect", refused);
        EXPECT_EQ(posixCode([&] { h.provider->stat("/"); }), ENOTCONN);
        EXPECT_EQ(h.transport->count("connect"), ++connects);
        h.advance(delay - 0.5);
        // Within the back-off: the same error, no connect.
        try {
            h.provider->list("/");
            FAIL();
        } catch (const SFTPProviderError& e) {
            EXPECT_EQ(e, SFTPProviderError::connectionFailed("refused"));
        }
        EXPECT_EQ(h.transport->count("connect"), connects);
        h.advance(0.5);  // exactly at the retry moment: not refused
    }
    // Only real attempts count as failures. The seven operations refused during the waits added
    // nothing.
    EXPECT_EQ(h.provider->consecutiveConnectFailures(), 7);
    EXPECT_NO_THROW(h.provider->stat("/"));
    // A success clears the failure count. The generation is 1 after eight attempts because it
    // rises only when a connect succeeds.
    EXPECT_EQ(h.provider->consecutiveConnectFailures(), 0);
    EXPECT_EQ(h.provider->generation(), 1);
    // Disconnecting and using it again connects once more.
    h.provider->disconnect();
    h.provider->list("/");
    EXPECT_EQ(h.provider->generation(), 2);
}

// Rejected credentials are not retried after a delay, unlike a refused connection: operations keep
// failing without a connect until connect() is called explicitly.
TEST(SFTPProviderConnection, AuthenticationFailureRefusesUntilConnect) {
    Harness h;
    h.transport->files["/"] = directory();
    h.transport->fail("connect", std::make_exception_ptr(SFTPProviderError::authenticationFailed()));
    EXPECT_EQ(posixCode([&] { h.provider->stat("/"); }), EACCES);
    // About eleven and a half days, far beyond the longest back-off of 30 seconds, so a refusal
    // after it cannot be the ordinary wait.
    h.advance(1e6);
    try {
        h.provider->list("/");
        FAIL();
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.mountState(), CloudCore::MountStatus::State::authenticationFailed);
    }
    EXPECT_EQ(h.transport->count("connect"), 1);
    // The explicit connect lifts the refusal and makes a new attempt. The one scripted failure is
    // used up, so it succeeds and returns the host key captured by the transport.
    EXPECT_EQ(h.provider->connect(), "ssh-ed25519 AAAA");
    EXPECT_EQ(h.transport->count("connect"), 2);
}

// A read may be repeated because it changes nothing on the server. The running totals show how
// often each layer was called, so a change to one step shifts the numbers expected further down.
TEST(SFTPProviderRetry, LostConnectionIsRetriedOnce) {
    Harness h;
    h.transport->files["/f"] = file(100);
    h.provider->stat("/f");
    // Lost once: reconnect and repeat.
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxConnectionLost));
    EXPECT_EQ(h.provider->read("/f", {0, 10}).size(), 10u);
    EXPECT_EQ(h.transport->count("read"), 2);
    EXPECT_EQ(h.transport->count("disconnect"), 1);
    EXPECT_EQ(h.provider->generation(), 2);
    // Lost twice: the second failure, mapped; no third attempt.
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxConnectionLost));
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxConnectionLost));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOTCONN);
    EXPECT_EQ(h.transport->count("read"), 4);
    // The connection that failed the repeat too is dropped; the next operation connects anew.
    EXPECT_FALSE(h.provider->isConnected());
    // One disconnect came from the earlier loss; this read adds two, one before the repeat and one
    // after the repeat failed as well.
    EXPECT_EQ(h.transport->count("disconnect"), 3);
    EXPECT_EQ(h.provider->read("/f", {0, 10}).size(), 10u);
    // Generation 3 was the reconnect for the failed repeat, and this read needed a fourth
    // connection.
    EXPECT_EQ(h.provider->generation(), 4);
    EXPECT_EQ(h.transport->count("read"), 5);
    // A socket error counts as a loss; a second one is reported as ENOTCONN (connection closed).
    h.transport->fail("read", FakeTransport::socketError());
    // The repeat fails in a different way from the first attempt, and it is the repeat's error
    // that reaches the caller: a protocol failure gives EIO.
    h.transport->fail("read", std::make_exception_ptr(SFTPRequestError(SFTPRequestError::protocolFailure, std::nullopt, "odd")));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EIO);
    EXPECT_EQ(h.transport->count("read"), 7);
    // Status replies are answers, not losses.
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxNoSuchFile));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOENT);
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxFailure));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EIO);
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxPermissionDenied));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EACCES);
    h.transport->fail("read", FakeTransport::status(SFTPClient::fxOpUnsupported));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOTSUP);
    EXPECT_EQ(h.transport->count("read"), 11);
    EXPECT_TRUE(h.provider->isConnected());
}

TEST(SFTPProviderRetry, OnlyTransportFailuresAreConnectionLosses) {
    Harness h;
    h.transport->files["/"] = directory();
    h.provider->stat("/");
    // Taken as a baseline so that the check below sees only disconnects caused by the two failing
    // listings.
    const int disconnects = h.transport->count("disconnect");
    // A bound of this side, or any other local failure: answered at once, the session kept.
    h.transport->fail("list", std::make_exception_ptr(SFTPRequestError::local("The directory listing of / is too large")));
    try {
        h.provider->list("/");
        FAIL() << "the refused listing succeeded";
    } catch (const POSIXError& e) {
        EXPECT_EQ(e.code(), EIO);
        // The text of a local error must reach the caller unchanged, not just its code, since EIO
        // alone would not say that the listing was too large.
        EXPECT_EQ(e.message(), "The directory listing of / is too large");
    }
    h.transport->fail("list", std::make_exception_ptr(std::bad_alloc()));
    EXPECT_EQ(posixCode([&] { h.provider->list("/"); }), EIO);
    EXPECT_EQ(h.transport->count("list"), 2);
    EXPECT_EQ(h.transport->count("disconnect"), disconnects);
    EXPECT_TRUE(h.provider->isConnected());
    EXPECT_EQ(h.provider->generation(), 1);
    EXPECT_FALSE(SFTPProvider::isConnectionLoss(std::make_exception_ptr(SFTPRequestError::local("bound"))));
    EXPECT_TRUE(SFTPProvider::isConnectionLoss(FakeTransport::socketError()));
    // Having no session counts as a loss, so a reconnect is tried; a timeout does not.
    EXPECT_TRUE(SFTPProvider::isConnectionLoss(std::make_exception_ptr(SFTPProviderError::notConnected())));
    EXPECT_FALSE(SFTPProvider::isConnectionLoss(std::make_exception_ptr(SFTPProviderError::timedOut())));
}

// Unlike a read, an append cannot simply be sent twice. The test separates the failure that proves
// nothing was sent, which is repeated, from the one that leaves it open, which is reported to the
// caller.
TEST(SFTPProviderRetry, AnAppendIsRepeatedOnlyWhenNothingHadBeenSent) {
    Harness h;
    h.transport->files["/log"] = file(10);
    h.provider->stat("/log");
    // The server grew the file meanwhile: the size afterwards is the server's, not the caller's guess.
    h.transport->files["/log"].size = 25;
    // The caller believes the size is 10, but the server holds 25, so five more bytes make 30. The
    // cache must take that figure too, not 15.
    EXPECT_EQ(h.provider->append("/log", Bytes(5), 10), 30);
    EXPECT_EQ(h.provider->cachedEntry("/log")->size, 30);
    // No live session: nothing reached the server, so the append goes again on a new connection.
    h.transport->fail("append", std::make_exception_ptr(SFTPProviderError::notConnected()));
    EXPECT_EQ(h.provider->append("/log", Bytes(5), 30), 35);
    // One call for the first append and two for the second, whose failed attempt added no bytes
    // because the fake throws before it grows the file.
    EXPECT_EQ(h.transport->count("append"), 3);
    EXPECT_EQ(h.provider->generation(), 2);
    // Lost while sending: the bytes may be there already; a repeat could add them twice.
    h.transport->fail("append", FakeTransport::socketError());
    EXPECT_EQ(posixCode([&] { h.provider->append("/log", Bytes(5), 35); }), ENOTCONN);
    EXPECT_EQ(h.transport->count("append"), 4);
    // The append is not repeated, but the broken connection is still dropped, so the next append
    // starts on a new one.
    EXPECT_FALSE(h.provider->isConnected());
    EXPECT_EQ(h.provider->append("/log", Bytes(5), 35), 40);
    EXPECT_EQ(h.provider->generation(), 3);
}

TEST(SFTPProviderOperations, OpensReachTheTransportByServerPath) {
    Harness h(account("/srv"));
    h.provider->fileOpened("/a/f", true);
    h.provider->fileOpened("/a/f", false);
    h.provider->fileClosed("/a/f");
    h.provider->fileClosed("/a/f");
    EXPECT_EQ(h.transport->count("beginOpen /srv/a/f created"), 1);
    EXPECT_EQ(h.transport->count("beginOpen /srv/a/f"), 1);
    EXPECT_EQ(h.transport->count("endOpen /srv/a/f"), 2);
    EXPECT_EQ(h.transport->count("connect"), 0);  // nothing waits for the network
}

// After a lost connection the provider cannot know whether a change was carried out. On the
// repeat, an error that fits "already done" counts as success; the files are edited by hand to
// play the part of the first attempt.
TEST(SFTPProviderRetry, RepeatedChangeThatAlreadyTookEffectSucceeds) {
    Harness h;
    h.transport->files["/d"] = directory();
    h.transport->files["/f"] = file(1);
    h.transport->files["/g"] = file(1);
    // Puts /f in the cache, so the provider still knows the item after it has been taken off the
    // fake server.
    h.provider->stat("/f");
    h.provider->stat("/d");
    // The first removal reached the server, then the connection broke: the repeat finds it gone.
    h.transport->files.erase("/f");
    h.transport->fail("remove", FakeTransport::status(SFTPClient::fxConnectionLost));
    EXPECT_NO_THROW(h.provider->remove("/f"));
    EXPECT_EQ(h.transport->count("remove"), 2);
    // Rename: the source is gone and the target exists after the first attempt.
    h.transport->files["/g2"] = h.transport->files["/g"];
    h.transport->files.erase("/g");
    h.transport->fail("rename", FakeTransport::status(SFTPClient::fxConnectionLost));
    EXPECT_EQ(h.provider->rename("/g", "g2").id, "/g2");
    // Mkdir: the directory appeared while the connection was lost; the repeat's FAILURE is success.
    h.transport->onConnect = [&] { h.transport->files["/new"] = directory(); };
    h.transport->fail("mkdir", FakeTransport::status(SFTPClient::fxConnectionLost));
    h.transport->fail("mkdir", FakeTransport::status(SFTPClient::fxFailure));
    EXPECT_TRUE(h.provider->mkdir("/", "new").isDirectory);
    h.transport->onConnect = nullptr;
    // A repeat that fails for another reason still fails.
    h.transport->fail("remove", FakeTransport::status(SFTPClient::fxConnectionLost));
    h.transport->fail("remove", FakeTransport::status(SFTPClient::fxPermissionDenied));
    h.transport->files["/h"] = file(1);
    // /h is still there and the repeat was denied, so nothing suggests that the first attempt
    // worked, and the error must be reported.
    EXPECT_EQ(posixCode([&] { h.provider->remove("/h"); }), EACCES);
}

TEST(SFTPProviderOperations, ReadsWritesAndTheCache) {
    Harness h;
    h.transport->files["/f"] = file(15);
    h.transport->files["/d"] = directory();
    // Ranges exclude their end and are cut to the file: {10, 20} of a 15-byte file leaves bytes 10
    // to 14. The first byte's value of 10 shows that the offset reached the transport.
    auto bytes = h.provider->read("/f", {10, 20});
    EXPECT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], 10);
    // A range that starts at the end of the file is empty and is answered without a read, so the
    // count stays at 1.
    EXPECT_TRUE(h.provider->read("/f", {15, 30}).empty());
    EXPECT_EQ(h.transport->count("read"), 1);
    // A negative start is cut to 0, leaving three bytes rather than eight.
    EXPECT_EQ(h.provider->read("/f", {-5, 3}).size(), 3u);
    EXPECT_EQ(posixCode([&] { h.provider->read("/d", {0, 1}); }), EISDIR);

    h.provider->write("/f", Bytes(10), 100);
    // The fake's write does not change the file, so this size is the provider's own reckoning:
    // offset 100 plus 10 bytes. The next write ends at 10, within the file, and must not shrink
    // the cached size.
    EXPECT_EQ(h.provider->cachedEntry("/f")->size, 110);
    h.provider->write("/f", Bytes(10), 0);
    EXPECT_EQ(h.provider->cachedEntry("/f")->size, 110);
    h.provider->write("/uncached", Bytes(10), 0);
    // A write tells only how far the data reaches, not the file's attributes, so no cache entry is
    // made for an item that was not known.
    EXPECT_FALSE(h.provider->cachedEntry("/uncached"));

    // Existing names are refused before anything is created.
    EXPECT_EQ(posixCode([&] { h.provider->createFile("/", "f", std::nullopt); }), EEXIST);
    EXPECT_EQ(h.transport->count("createFile"), 0);
    auto made = h.provider->makeDirectory("/", "m", std::nullopt);
    // No mode was given and the fake adds no permission bits, so 0755 is the provider's default
    // for directories.
    EXPECT_EQ(made.mode.value_or(0) & 0777, 0755u);
    auto created = h.provider->createFile("/d", "c", 0600);
    EXPECT_EQ(created.id, "/d/c");

    // The account's root cannot be removed, moved or renamed, whatever the server would answer.
    EXPECT_EQ(posixCode([&] { h.provider->remove("/"); }), EBUSY);
    EXPECT_EQ(posixCode([&] { h.provider->move("/", "/d", "x", false); }), EBUSY);
    EXPECT_EQ(posixCode([&] { h.provider->rename("/", "x"); }), EBUSY);
    h.provider->remove("/d/c");
    EXPECT_FALSE(h.provider->cachedEntry("/d/c"));
    EXPECT_EQ(h.provider->space(), (CloudSpace{100, 50, 40}));
    EXPECT_TRUE(h.provider->changes().empty());
}

TEST(SFTPProviderOperations, ReadOnlyRefusesChangesWithoutTraffic) {
    Harness h(account("/", true));
    h.transport->files["/f"] = file(3);
    // The list includes renaming and removing the root, which give EBUSY on a writable account.
    // EROFS here shows that the read-only check comes first.
    for (auto& op : std::vector<std::function<void()>>{
             [&] { h.provider->write("/f", Bytes(1), 0); }, [&] { h.provider->createFile("/", "x", std::nullopt); },
             [&] { h.provider->mkdir("/", "x"); }, [&] { h.provider->move("/f", "/", "g", true); },
             [&] { h.provider->rename("/", "g"); }, [&] { h.provider->remove("/"); },
             [&] { h.provider->setAttributes("/f", 0, std::nullopt, std::nullopt); }})
        EXPECT_EQ(posixCode(op), EROFS);
    // Not even a connect was made, so the refusal is decided locally. Reading must still work
    // afterwards.
    EXPECT_TRUE(h.transport->calls.empty());
    EXPECT_EQ(h.provider->read("/f", {0, 3}).size(), 3u);
}

// The listing marks /link as a directory and as a link (mode 0120777), while a stat follows it and
// shows a plain directory. Deleting must go by the link: rmdir is meant for real directories. The
// fake accepts either call, so the counts decide.
TEST(SFTPProviderOperations, DeletingALinkToADirectoryRemovesTheLink) {
    Harness h;
    h.transport->listing = {SFTPEntry{"link", "/link", true, true, 4096, {}, 0120777, 0, 0}};
    h.transport->files["/link"] = directory();
    h.provider->list("/");
    h.provider->remove("/link");
    EXPECT_EQ(h.transport->count("rmdir"), 0);
    EXPECT_EQ(h.transport->count("remove"), 1);
}

TEST(SFTPProviderOperations, ReplacingMoveKeepsTheTargetWhenTheRenameFails) {
    // Without the server's atomic rename: the target moves aside and comes back.
    Harness h;
    h.transport->files["/src"] = file(1);
    h.transport->files["/dst"] = file(2);
    h.transport->fail("rename", nullptr);  // placeholder, consumed below
    h.transport->failures["rename"].clear();
    // Second rename (source -> destination) fails.
    h.transport->failures["rename"].push_back(nullptr);
    h.transport->failures["rename"].push_back(FakeTransport::status(SFTPClient::fxPermissionDenied));
    EXPECT_EQ(posixCode([&] { h.provider->move("/src", "/", "dst", true); }), EACCES);
    EXPECT_EQ(h.transport->files.at("/dst").size, 2);
    EXPECT_EQ(h.transport->files.count("/src"), 1u);
    EXPECT_EQ(h.transport->files.size(), 2u);  // nothing left aside
    // And when it works, the old target is gone and nothing is left aside.
    h.provider->move("/src", "/", "dst", true);
    EXPECT_EQ(h.transport->files.at("/dst").size, 1);
    EXPECT_EQ(h.transport->files.size(), 1u);
    // With the atomic rename offered, it is used.
    Harness atomic;
    atomic.transport->offersReplacingRename = true;
    atomic.transport->files["/a"] = file(1);
    atomic.transport->files["/b"] = file(2);
    atomic.provider->move("/a", "/", "b", true);
    EXPECT_EQ(atomic.transport->count("replacingRename"), 1);
    // The atomic rename replaces the target in one step, so there is no old copy to clean up.
    EXPECT_EQ(atomic.transport->count("remove"), 0);
    EXPECT_EQ(atomic.transport->files.at("/b").size, 1);
    // A move onto a missing target just renames; onto itself sends nothing.
    atomic.provider->move("/b", "/", "c", true);
    EXPECT_EQ(atomic.transport->count("replacingRename"), 1);
    // The earlier move to the missing /c used a plain rename, so the count is taken here, just
    // before the move onto itself.
    auto before = atomic.transport->count("rename");
    atomic.provider->move("/c", "/", "c", true);
    EXPECT_EQ(atomic.transport->count("rename"), before);
}

// A new listing of a folder is the full truth about its direct children: entries missing from it
// leave the cache, along with everything cached below them, while entries outside the folder stay.
TEST(SFTPProviderOperations, AListingReplacesWhatTheCacheKnewOfItsFolder) {
    Harness h;
    h.transport->listing = {SFTPEntry{"a", "/d/a", false, false, 1, {}, 0100644, 0, 0},
                            SFTPEntry{"sub", "/d/sub", true, false, 0, {}, 040755, 0, 0}};
    h.provider->list("/d");
    h.transport->listing = {SFTPEntry{"x", "/d/sub/x", false, false, 2, {}, 0100644, 0, 0}};
    h.provider->list("/d/sub");
    h.transport->files["/d-sibling"] = file(3);
    h.transport->files["/d-sibling/y"] = file(3);
    h.provider->stat("/d-sibling");
    h.provider->stat("/d-sibling/y");
    // Byte order puts "/d-..." between "/d" and "/d/...": a sibling is not below the folder.
    h.transport->listing = {SFTPEntry{"b", "/d/b", false, false, 1, {}, 0100644, 0, 0}};
    h.provider->list("/d");
    EXPECT_FALSE(h.provider->cachedEntry("/d/a"));
    EXPECT_FALSE(h.provider->cachedEntry("/d/sub"));
    EXPECT_FALSE(h.provider->cachedEntry("/d/sub/x"));
    EXPECT_TRUE(h.provider->cachedEntry("/d/b"));
    EXPECT_TRUE(h.provider->cachedEntry("/d-sibling"));
    EXPECT_TRUE(h.provider->cachedEntry("/d-sibling/y"));
    // With the cached entry gone, the stat asks the server, which has no such file. A stale entry
    // would have been returned as if the file existed.
    EXPECT_EQ(posixCode([&] { h.provider->stat("/d/a"); }), ENOENT);

    // The root's listing: a listed child keeps what is cached below it.
    Harness root;
    root.transport->listing = {SFTPEntry{"k", "/k", true, false, 0, {}, 040755, 0, 0},
                               SFTPEntry{"g", "/g", false, false, 0, {}, 0100644, 0, 0}};
    root.provider->list("/");
    root.transport->listing = {SFTPEntry{"in", "/k/in", false, false, 5, {}, 0100644, 0, 0}};
    root.provider->list("/k");
    root.transport->listing = {SFTPEntry{"k", "/k", true, false, 0, {}, 040755, 0, 0}};
    root.provider->list("/");
    EXPECT_TRUE(root.provider->cachedEntry("/k/in"));
    EXPECT_FALSE(root.provider->cachedEntry("/g"));
}

// Storing the late answer would bring back an entry that the newer listing had just dropped. The
// caller still gets the answer, but the cache must not. This also requires that the provider can
// be called again while its own transport call is running.
TEST(SFTPProviderOperations, AStatAnsweredAcrossAListingIsNotCached) {
    Harness h;
    h.transport->files["/d/f"] = file(7);
    // While the stat of /d/f is on its way, a listing of /d that no longer holds it is stored.
    h.transport->onStat = [&](const std::string&) {
        h.transport->onStat = nullptr;
        h.transport->listing = {};
        h.provider->list("/d");
    };
    EXPECT_EQ(h.provider->stat("/d/f").size, 7);
    EXPECT_FALSE(h.provider->cachedEntry("/d/f"));
    // Without a listing in between, a stat is cached as before.
    EXPECT_EQ(h.provider->stat("/d/f").size, 7);
    EXPECT_TRUE(h.provider->cachedEntry("/d/f"));
    // The second stat had to reach the server because the first was not cached, which makes two
    // calls in all.
    EXPECT_EQ(h.transport->count("stat"), 2);
}

TEST(SFTPProviderOperations, NamesAreComparedByteForByte) {
    Harness h;
    // The same visible name in two encodings: one as a single accented letter, the other as a
    // plain "e" followed by a combining accent. A server may hold both as separate files, so
    // normalising names would merge them in the cache.
    const std::string composed = "/caf\xC3\xA9", decomposed = "/cafe\xCC\x81";
    h.transport->listing = {SFTPEntry{"caf\xC3\xA9", composed, false, false, 1, {}, 0100644, 0, 0},
                            SFTPEntry{"cafe\xCC\x81", decomposed, false, false, 2, {}, 0100644, 0, 0}};
    auto items = h.provider->list("/");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(h.provider->stat(composed).size, 1);
    EXPECT_EQ(h.provider->stat(decomposed).size, 2);
    // Needed only so that the fake's remove finds the file; both stats above were answered from
    // the listing.
    h.transport->files[composed] = file(1);
    h.provider->remove(composed);
    EXPECT_FALSE(h.provider->cachedEntry(composed));
    EXPECT_TRUE(h.provider->cachedEntry(decomposed));
}

TEST(SFTPProviderOperations, TimesOutsideTheProtocolsSecondsAreRefusedWithoutTraffic) {
    using std::chrono::seconds;
    using CloudCore::Date;
    // The largest value of an unsigned 32-bit count of seconds, 2^32 - 1.
    const std::int64_t last = 4294967295;  // 2106-02-07 06:28:15 UTC
    struct Row {
        const char* what;
        Date time;
        int expected;
    };
    // Times are judged by the whole second they fall in. 999999 microseconds into the last second
    // still fits, while one microsecond before 1970 belongs to second -1; cutting it towards zero
    // would wrongly turn it into the epoch.
    const Row rows[] = {
        {"the epoch", Date(seconds(0)), 0},
        {"the last second SFTP holds", Date(seconds(last)), 0},
        {"within the last second", Date(seconds(last)) + std::chrono::microseconds(999999), 0},
        {"the second after", Date(seconds(last + 1)), EINVAL},
        {"far in the future", Date(seconds(std::int64_t(1) << 40)), EINVAL},
        {"just before 1970", Date(std::chrono::microseconds(-1)), EINVAL},
        {"1969", Date(seconds(-86400)), EINVAL},
    };
    for (const auto& row : rows) {
        // A new harness for each row keeps the call counts apart: an accepted time sends exactly
        // one request and a refused one sends none.
        Harness h;
        h.transport->files["/f"] = file(5);
        EXPECT_EQ(posixCode([&] { h.provider->setAttributes("/f", 3, 0600, row.time); }), row.expected) << row.what;
        EXPECT_EQ(h.transport->count("setAttributes"), row.expected ? 0 : 1) << row.what;
    }
}
