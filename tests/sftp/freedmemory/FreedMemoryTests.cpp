// Secrets in freed memory. This program replaces the global allocation functions and OpenSSL's
// allocator, so every block is inspected just before it is freed: each test names a secret's
// bytes, runs the code that handles the secret, and checks that no block freed meanwhile still
// held them.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/RSASHA2.h"
#include "sftp/SFTPProvider.h"
#include "tests/sftp/SFTPTestSupport.h"

using namespace TolvenmarkSFTP;
using CloudCore::Bytes;

namespace {

// The secret looked for, in up to four forms (fixed storage: the watch itself never allocates).
struct Watch {
    static constexpr std::size_t maxLength = 64;
    std::array<std::array<unsigned char, maxLength>, 4> patterns{};
    std::array<std::size_t, 4> lengths{};
    std::atomic<bool> on{false};
    std::atomic<int> found{0};
    std::atomic<std::size_t> inspected{0};
} watch;

bool openSSLAllocatorInstalled = false;

void inspect(void* block) noexcept {
    if (!block || !watch.on.load()) return;
    const std::size_t size = malloc_usable_size(block);
    watch.inspected += 1;
    for (std::size_t i = 0; i < watch.patterns.size(); ++i) {
        const std::size_t length = watch.lengths[i];
        if (length > 0 && size >= length && memmem(block, size, watch.patterns[i].data(), length)) watch.found += 1;
    }
}

void* allocate(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const std::size_t a = std::max(std::size_t(alignment), sizeof(void*));
    if (void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    inspect(p);
    std::free(p);
}

void* cryptoMalloc(std::size_t size, const char*, int) { return std::malloc(size); }

void* cryptoRealloc(void* p, std::size_t size, const char*, int) {
    if (!p) return std::malloc(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    // Never in place: the old block is inspected as it is freed.
    void* moved = std::malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, p, std::min(size, malloc_usable_size(p)));
    release(p);
    return moved;
}

void cryptoFree(void* p, const char*, int) { release(p); }

// Before anything of OpenSSL allocates: the SSH library starts OpenSSL from its own constructor,
// so this runs before any library's constructors (the program's pre-initialisation functions).
void installOpenSSLAllocator() {
    openSSLAllocatorInstalled = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}
__attribute__((section(".preinit_array"), used)) void (*const preinitOpenSSLAllocator)() = installOpenSSLAllocator;

// Runs f with the watch on for the given secret (and its byte-reversed form, as a big number is
// kept in memory); gives how many freed blocks held it.
template <class F>
int freedBlocksHolding(const Bytes& secret, F&& f) {
    const std::size_t length = std::min(secret.size(), Watch::maxLength);
    std::copy_n(secret.begin(), length, watch.patterns[0].begin());
    std::reverse_copy(secret.end() - std::ptrdiff_t(length), secret.end(), watch.patterns[1].begin());
    watch.lengths = {length, length, 0, 0};
    watch.found = 0;
    watch.inspected = 0;
    watch.on = true;
    f();
    watch.on = false;
    EXPECT_GT(watch.inspected.load(), 0u) << "no block was freed while watching";
    return watch.found.load();
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

SFTPAccount account(SFTPAccount::AuthMethod method) {
    return SFTPAccount(CloudCore::UUID::random(), "Drive", "127.0.0.1", 22, "root", method, "/", std::nullopt,
                       CloudCore::now(), false);
}

std::string temporaryFolder() {
    char pattern[] = "/tmp/tolvenmark-freed-XXXXXX";
    return ::mkdtemp(pattern) ? std::string(pattern) : std::string("/tmp");
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

TEST(FreedMemory, PrivateKeysAreWipedAfterUse) {
    ASSERT_TRUE(openSSLAllocatorInstalled) << "OpenSSL allocated before its allocator could be replaced";
    const std::string folder = temporaryFolder();
    struct Row {
        std::string type;
        std::string passphrase;
    };
    for (const auto& row : {Row{"ed25519", ""}, Row{"ed25519", "open sesame"}, Row{"rsa", ""}}) {
        SCOPED_TRACE(row.type + " " + row.passphrase);
        auto pair = TolvenmarkTest::SSHDServer::generateKey(folder, row.type, row.type == "rsa" ? 2048 : 0, row.passphrase);
        ASSERT_TRUE(pair) << "ssh-keygen failed";
        const std::optional<std::string> passphrase =
            row.passphrase.empty() ? std::nullopt : std::optional<std::string>(row.passphrase);
        Bytes secret;
        {
            auto key = OpenSSHPrivateKey::parse(pair->privateKey, passphrase);
            ASSERT_TRUE(key);
            secret = row.type == "rsa" ? Bytes(key->d.begin(), key->d.begin() + 48) : key->seed;
        }
        SSHClientSFTPTransport::Configuration c;
        c.host = "127.0.0.1";
        c.username = "root";
        c.authMethod = SSHClientSFTPTransport::AuthMethod::privateKey;
        c.privateKey = pair->privateKey;
        c.passphrase = passphrase;
        // Reading the key (its type, then the key itself) and building the authentication.
        EXPECT_EQ(freedBlocksHolding(secret, [&] { SSHClientSFTPTransport::validateConfiguration(c); }), 0);
        if (row.type == "rsa") {
            // Signing from n, e and d.
            EXPECT_EQ(freedBlocksHolding(secret,
                                         [&] {
                                             auto key = OpenSSHPrivateKey::parse(pair->privateKey, passphrase);
                                             ASSERT_TRUE(key);
                                             RSASHA2::PrivateKey signer(key->n, key->e, key->d);
                                             EXPECT_FALSE(signer.signature(bytesOf("data to sign")).rawRepresentation.empty());
                                             EXPECT_TRUE(RSASHA2::signPKCS1(key->n, key->e, key->d, bytesOf("more"), "SHA512"));
                                         }),
                      0);
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(FreedMemory, CredentialsAreWipedWhenTheirHoldersGo) {
    ASSERT_TRUE(openSSLAllocatorInstalled) << "OpenSSL allocated before its allocator could be replaced";
    const std::string password = "a password long enough to live on the heap, 0123456789";
    const std::string token = "a refresh token long enough to live on the heap as well";
    for (const std::string& secret : {password, token}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(freedBlocksHolding(bytesOf(secret),
                                     [&] {
                                         SFTPCredentials credentials(password, std::nullopt, std::nullopt, token);
                                         SFTPCredentials copy = credentials;
                                         SFTPCredentials moved = std::move(copy);
                                         // The load's provider and its transport, as a drive holds them.
                                         SFTPProvider provider(account(SFTPAccount::AuthMethod::password), moved);
                                         auto transport = std::make_unique<SSHClientSFTPTransport>(
                                             account(SFTPAccount::AuthMethod::password), credentials);
                                     }),
                  0);
    }
}

TEST(FreedMemory, AConnectionLeavesNoKeyBehind) {
    ASSERT_TRUE(openSSLAllocatorInstalled) << "OpenSSL allocated before its allocator could be replaced";
    REQUIRE_SSHD(s);
    for (const std::string type : {"ed25519", "rsa"}) {
        SCOPED_TRACE(type);
        auto c = SFTPTest::keyConfiguration(*s, type);
        Bytes secret;
        {
            auto key = OpenSSHPrivateKey::parse(*c.privateKey, std::nullopt);
            ASSERT_TRUE(key);
            secret = type == "rsa" ? Bytes(key->d.begin(), key->d.begin() + 48) : key->seed;
        }
        EXPECT_EQ(freedBlocksHolding(secret,
                                     [&] {
                                         SSHClientSFTPTransport t(c, SFTPTest::shortTimeouts());
                                         t.connect();
                                         t.stat("/");
                                         t.disconnect();
                                     }),
                  0);
    }
}
