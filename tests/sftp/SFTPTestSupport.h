#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "sftp/SSHClientSFTPTransport.h"
#include "tests/support/SSHDServer.h"

namespace SFTPTest {

using TolvenmarkSFTP::SSHClientSFTPTransport;

// One private sshd per test process (each test runs in its own process under ctest).
inline TolvenmarkTest::SSHDServer* server(std::string* whyNot) {
    static std::string reason;
    static std::unique_ptr<TolvenmarkTest::SSHDServer> instance = TolvenmarkTest::SSHDServer::start(&reason);
    if (!instance && whyNot) *whyNot = reason;
    return instance.get();
}

#define REQUIRE_SSHD(variable)                                                                 \
    std::string sshdWhyNot_;                                                                   \
    TolvenmarkTest::SSHDServer* variable = SFTPTest::server(&sshdWhyNot_);                     \
    if (!variable) {                                                                           \
        GTEST_SKIP() << "a private OpenSSH server cannot start here: " << sshdWhyNot_;         \
    }                                                                                          \
    if (!variable->running()) {                                                                \
        ASSERT_TRUE(variable->restart());                                                      \
    }                                                                                          \
    static_assert(true)

#define REQUIRE_PASSWORD_LOGIN(variable) \
    if (!(variable)->passwordLoginAvailable()) {                                                  \
        GTEST_SKIP() << "password login needs a private mount namespace (unshare -m)";           \
    }

// A key authorised on the server, generated once per process and type.
inline const TolvenmarkTest::SSHDServer::KeyPair& authorizedKey(TolvenmarkTest::SSHDServer& s, const std::string& type,
                                                                const std::string& passphrase = "") {
    static std::map<std::string, TolvenmarkTest::SSHDServer::KeyPair> keys;
    auto name = type + "/" + passphrase;
    auto it = keys.find(name);
    if (it == keys.end()) {
        auto pair = TolvenmarkTest::SSHDServer::generateKey(s.directory(), type, type == "rsa" ? 2048 : 0, passphrase);
        if (!pair) throw std::runtime_error("ssh-keygen failed");
        s.authorize(pair->publicKey);
        it = keys.emplace(name, *pair).first;
    }
    return it->second;
}

inline SSHClientSFTPTransport::Configuration passwordConfiguration(const TolvenmarkTest::SSHDServer& s) {
    SSHClientSFTPTransport::Configuration c;
    c.host = "127.0.0.1";
    c.port = s.port();
    c.username = s.user();
    c.authMethod = SSHClientSFTPTransport::AuthMethod::password;
    c.password = s.password();
    return c;
}

inline SSHClientSFTPTransport::Configuration keyConfiguration(TolvenmarkTest::SSHDServer& s, const std::string& type,
                                                              const std::string& passphrase = "") {
    SSHClientSFTPTransport::Configuration c;
    c.host = "127.0.0.1";
    c.port = s.port();
    c.username = s.user();
    c.authMethod = SSHClientSFTPTransport::AuthMethod::privateKey;
    c.privateKey = authorizedKey(s, type, passphrase).privateKey;
    if (!passphrase.empty()) c.passphrase = passphrase;
    return c;
}

inline SSHClientSFTPTransport::Timeouts shortTimeouts() {
    SSHClientSFTPTransport::Timeouts t;
    t.connect = std::chrono::milliseconds(4000);  // a handshake through the relay under sanitizers, on a loaded machine
    t.statvfs = std::chrono::milliseconds(1500);
    t.request = std::chrono::milliseconds(15000);
    return t;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace SFTPTest
