#include <gtest/gtest.h>
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "sftp/SFTPProvider.h"
#include "sftp/SFTPProviderError.h"
#include "sftp/SFTPRequestError.h"

using namespace TolvenmarkSFTP;
using CloudCore::Bytes;
using CloudCore::POSIXError;

namespace {

SFTPAccount account(const std::string& root = "/", bool readOnly = false) {
    return SFTPAccount(*CloudCore::UUID::parse("12345678-90AB-CDEF-1234-567890ABCDEF"), "Drive", "127.0.0.1", 22, "u",
                       SFTPAccount::AuthMethod::password, root, std::nullopt, CloudCore::now(), readOnly);
}

// A transport whose answers the test scripts; it counts every call.
class FakeTransport : public SFTPTransport {
public:
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void()> onConnect;
    // Scripted failures, consumed in order, per operation name.
    std::map<std::string, std::deque<std::exception_ptr>> failures;
    std::map<std::string, SFTPAttributes> files;  // path -> attributes
    std::vector<SFTPEntry> listing;
    bool offersReplacingRename = false;

    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        return int(std::count(calls.begin(), calls.end(), name));
    }
    void fail(const std::string& name, std::exception_ptr error) {
        std::lock_guard lock(mutex);
        failures[name].push_back(error);
    }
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
        if (error) std::rethrow_exception(error);
    }
    static std::exception_ptr status(std::uint32_t code) { return std::make_exception_ptr(SFTPRequestError::status(code)); }
    static std::exception_ptr socketError() {
        return std::make_exception_ptr(SFTPRequestError(LIBSSH2_ERROR_SOCKET_RECV, std::nullopt, "socket"));
    }
    SFTPAttributes statOf(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) throw SFTPRequestError::status(LIBSSH2_FX_NO_SUCH_FILE);
        return it->second;
    }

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
    SFTPAttributes stat(const std::string& path) override {
        record("stat");
        return statOf(path);
    }
    Bytes read(const std::string&, std::int64_t offset, std::int64_t length) override {
        record("read");
        return Bytes(std::size_t(length), std::uint8_t(offset));
    }
    void write(const std::string&, std::int64_t, const Bytes&) override { record("write"); }
    void createFile(const std::string& path, std::optional<std::uint32_t> mode) override {
        record("createFile");
        std::lock_guard lock(mutex);
        files[path] = SFTPAttributes{false, false, 0, {}, mode, 0, 0};
    }
    void mkdir(const std::string& path, std::optional<std::uint32_t> mode) override {
        record("mkdir");
        std::lock_guard lock(mutex);
        files[path] = SFTPAttributes{true, false, 0, {}, 040000 | mode.value_or(0), 0, 0};
    }
    void remove(const std::string& path) override {
        record("remove");
        std::lock_guard lock(mutex);
        if (!files.erase(path)) throw SFTPRequestError::status(LIBSSH2_FX_NO_SUCH_FILE);
    }
    void rmdir(const std::string& path) override {
        record("rmdir");
        std::lock_guard lock(mutex);
        if (!files.erase(path)) throw SFTPRequestError::status(LIBSSH2_FX_NO_SUCH_FILE);
    }
    void rename(const std::string& from, const std::string& to) override {
        record("rename");
        std::lock_guard lock(mutex);
        auto it = files.find(from);
        if (it == files.end()) throw SFTPRequestError::status(LIBSSH2_FX_NO_SUCH_FILE);
        if (files.count(to)) throw SFTPRequestError::status(LIBSSH2_FX_FAILURE);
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
    bool replacingRename(const std::string& from, const std::string& to) override {
        record("replacingRename");
        if (!offersReplacingRename) return false;
        std::lock_guard lock(mutex);
        auto it = files.find(from);
        if (it == files.end()) throw SFTPRequestError::status(LIBSSH2_FX_NO_SUCH_FILE);
        files[to] = it->second;
        files.erase(from);
        return true;
    }
};

struct Harness {
    FakeTransport* transport;
    CloudCore::Date clock = CloudCore::Date(std::chrono::seconds(1'000'000'000));
    std::unique_ptr<SFTPProvider> provider;
    explicit Harness(SFTPAccount a = account()) {
        auto t = std::make_unique<FakeTransport>();
        transport = t.get();
        provider = std::make_unique<SFTPProvider>(a, SFTPCredentials{}, std::move(t), [this] { return clock; });
    }
    void advance(double seconds) { clock += std::chrono::microseconds(std::int64_t(seconds * 1e6)); }
};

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

SFTPAttributes file(std::int64_t size) { return SFTPAttributes{false, false, size, {}, 0100644, 0, 0}; }
SFTPAttributes directory() { return SFTPAttributes{true, false, 0, {}, 040755, 0, 0}; }

}  // namespace

TEST(SFTPProviderPaths, IdsAndServerPaths) {
    Harness rooted(account("/home/u"));
    auto& p = *rooted.provider;
    EXPECT_EQ(p.id(), "sftp-12345678-90AB-CDEF-1234-567890ABCDEF");
    EXPECT_EQ(p.remotePath("/a/b"), "/home/u/a/b");
    EXPECT_EQ(p.remotePath("/"), "/home/u");
    EXPECT_EQ(p.remotePath(""), "/home/u");
    EXPECT_EQ(p.itemID("/home/u/a"), "/a");
    EXPECT_EQ(p.itemID("/home/u"), "/");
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
    auto root = p.stat("");
    EXPECT_EQ(root.id, "/");
    EXPECT_EQ(root.name, "/");
    EXPECT_FALSE(root.parentID);
}

TEST(SFTPProviderConnection, ConcurrentOperationsShareOneConnect) {
    Harness h;
    h.transport->files["/f"] = file(10);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    h.transport->onConnect = [&] {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    };
    std::atomic<int> done{0};
    std::thread a([&] { h.provider->stat("/f"); ++done; });
    std::thread b([&] { h.provider->read("/f", {0, 5}); ++done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(h.transport->count("connect"), 1);
    EXPECT_EQ(h.provider->generation(), 1);
}

TEST(SFTPProviderConnection, BackOffAfterFailures) {
    Harness h;
    h.transport->files["/"] = directory();
    auto refused = std::make_exception_ptr(SFTPProviderError::connectionFailed("refused"));
    const double delays[] = {1, 2, 4, 8, 16, 30, 30};
    int connects = 0;
    for (double delay : delays) {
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
    EXPECT_EQ(h.provider->consecutiveConnectFailures(), 7);
    EXPECT_NO_THROW(h.provider->stat("/"));
    EXPECT_EQ(h.provider->consecutiveConnectFailures(), 0);
    EXPECT_EQ(h.provider->generation(), 1);
    // Disconnecting and using it again connects once more.
    h.provider->disconnect();
    h.provider->list("/");
    EXPECT_EQ(h.provider->generation(), 2);
}

TEST(SFTPProviderConnection, AuthenticationFailureRefusesUntilConnect) {
    Harness h;
    h.transport->files["/"] = directory();
    h.transport->fail("connect", std::make_exception_ptr(SFTPProviderError::authenticationFailed()));
    EXPECT_EQ(posixCode([&] { h.provider->stat("/"); }), EACCES);
    h.advance(1e6);
    try {
        h.provider->list("/");
        FAIL();
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.mountState(), CloudCore::MountStatus::State::authenticationFailed);
    }
    EXPECT_EQ(h.transport->count("connect"), 1);
    EXPECT_EQ(h.provider->connect(), "ssh-ed25519 AAAA");
    EXPECT_EQ(h.transport->count("connect"), 2);
}

TEST(SFTPProviderRetry, LostConnectionIsRetriedOnce) {
    Harness h;
    h.transport->files["/f"] = file(100);
    h.provider->stat("/f");
    // Lost once: reconnect and repeat.
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    EXPECT_EQ(h.provider->read("/f", {0, 10}).size(), 10u);
    EXPECT_EQ(h.transport->count("read"), 2);
    EXPECT_EQ(h.transport->count("disconnect"), 1);
    EXPECT_EQ(h.provider->generation(), 2);
    // Lost twice: the second failure, mapped; no third attempt.
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOTCONN);
    EXPECT_EQ(h.transport->count("read"), 4);
    // A socket error counts as a loss; a second one is reported as ENOTCONN (connection closed).
    h.transport->fail("read", FakeTransport::socketError());
    h.transport->fail("read", std::make_exception_ptr(SFTPRequestError(LIBSSH2_ERROR_PROTO, std::nullopt, "odd")));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EIO);
    EXPECT_EQ(h.transport->count("read"), 6);
    // Status replies are answers, not losses.
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_NO_SUCH_FILE));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOENT);
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_FAILURE));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EIO);
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_PERMISSION_DENIED));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), EACCES);
    h.transport->fail("read", FakeTransport::status(LIBSSH2_FX_OP_UNSUPPORTED));
    EXPECT_EQ(posixCode([&] { h.provider->read("/f", {0, 10}); }), ENOTSUP);
    EXPECT_EQ(h.transport->count("read"), 10);
    EXPECT_TRUE(h.provider->isConnected());
}

TEST(SFTPProviderRetry, RepeatedChangeThatAlreadyTookEffectSucceeds) {
    Harness h;
    h.transport->files["/d"] = directory();
    h.transport->files["/f"] = file(1);
    h.transport->files["/g"] = file(1);
    h.provider->stat("/f");
    h.provider->stat("/d");
    // The first removal reached the server, then the connection broke: the repeat finds it gone.
    h.transport->files.erase("/f");
    h.transport->fail("remove", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    EXPECT_NO_THROW(h.provider->remove("/f"));
    EXPECT_EQ(h.transport->count("remove"), 2);
    // Rename: the source is gone and the target exists after the first attempt.
    h.transport->files["/g2"] = h.transport->files["/g"];
    h.transport->files.erase("/g");
    h.transport->fail("rename", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    EXPECT_EQ(h.provider->rename("/g", "g2").id, "/g2");
    // Mkdir: the directory appeared while the connection was lost; the repeat's FAILURE is success.
    h.transport->onConnect = [&] { h.transport->files["/new"] = directory(); };
    h.transport->fail("mkdir", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    h.transport->fail("mkdir", FakeTransport::status(LIBSSH2_FX_FAILURE));
    EXPECT_TRUE(h.provider->mkdir("/", "new").isDirectory);
    h.transport->onConnect = nullptr;
    // A repeat that fails for another reason still fails.
    h.transport->fail("remove", FakeTransport::status(LIBSSH2_FX_CONNECTION_LOST));
    h.transport->fail("remove", FakeTransport::status(LIBSSH2_FX_PERMISSION_DENIED));
    h.transport->files["/h"] = file(1);
    EXPECT_EQ(posixCode([&] { h.provider->remove("/h"); }), EACCES);
}

TEST(SFTPProviderOperations, ReadsWritesAndTheCache) {
    Harness h;
    h.transport->files["/f"] = file(15);
    h.transport->files["/d"] = directory();
    auto bytes = h.provider->read("/f", {10, 20});
    EXPECT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_TRUE(h.provider->read("/f", {15, 30}).empty());
    EXPECT_EQ(h.transport->count("read"), 1);
    EXPECT_EQ(h.provider->read("/f", {-5, 3}).size(), 3u);
    EXPECT_EQ(posixCode([&] { h.provider->read("/d", {0, 1}); }), EISDIR);

    h.provider->write("/f", Bytes(10), 100);
    EXPECT_EQ(h.provider->cachedEntry("/f")->size, 110);
    h.provider->write("/f", Bytes(10), 0);
    EXPECT_EQ(h.provider->cachedEntry("/f")->size, 110);
    h.provider->write("/uncached", Bytes(10), 0);
    EXPECT_FALSE(h.provider->cachedEntry("/uncached"));

    // Existing names are refused before anything is created.
    EXPECT_EQ(posixCode([&] { h.provider->createFile("/", "f", std::nullopt); }), EEXIST);
    EXPECT_EQ(h.transport->count("createFile"), 0);
    auto made = h.provider->makeDirectory("/", "m", std::nullopt);
    EXPECT_EQ(made.mode.value_or(0) & 0777, 0755u);
    auto created = h.provider->createFile("/d", "c", 0600);
    EXPECT_EQ(created.id, "/d/c");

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
    for (auto& op : std::vector<std::function<void()>>{
             [&] { h.provider->write("/f", Bytes(1), 0); }, [&] { h.provider->createFile("/", "x", std::nullopt); },
             [&] { h.provider->mkdir("/", "x"); }, [&] { h.provider->move("/f", "/", "g", true); },
             [&] { h.provider->rename("/", "g"); }, [&] { h.provider->remove("/"); },
             [&] { h.provider->setAttributes("/f", 0, std::nullopt, std::nullopt); }})
        EXPECT_EQ(posixCode(op), EROFS);
    EXPECT_TRUE(h.transport->calls.empty());
    EXPECT_EQ(h.provider->read("/f", {0, 3}).size(), 3u);
}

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
    h.transport->failures["rename"].push_back(FakeTransport::status(LIBSSH2_FX_PERMISSION_DENIED));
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
    EXPECT_EQ(atomic.transport->count("remove"), 0);
    EXPECT_EQ(atomic.transport->files.at("/b").size, 1);
    // A move onto a missing target just renames; onto itself sends nothing.
    atomic.provider->move("/b", "/", "c", true);
    EXPECT_EQ(atomic.transport->count("replacingRename"), 1);
    auto before = atomic.transport->count("rename");
    atomic.provider->move("/c", "/", "c", true);
    EXPECT_EQ(atomic.transport->count("rename"), before);
}
