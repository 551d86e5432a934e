#include <gtest/gtest.h>

#include <cerrno>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/SFTPTypes.h"

using namespace TolvenmarkSFTP;
using State = CloudCore::MountStatus::State;

TEST(SFTPProviderErrorTest, DescriptionsCodesAndStates) {
    struct Row {
        SFTPProviderError error;
        std::string description;
        int code;
        State state;
    };
    const Row rows[] = {
        {SFTPProviderError::invalidConfiguration(""), "", EINVAL, State::error},
        {SFTPProviderError::unsupportedKeyType(""), "Unsupported private-key type (). Use an ed25519 or RSA OpenSSH key.",
         EINVAL, State::error},
        {SFTPProviderError::connectionFailed("refused"), "Could not connect to the SFTP server: refused", ENOTCONN,
         State::offline},
        {SFTPProviderError::notConnected(), "Not connected to the SFTP server.", ENOTCONN, State::offline},
        {SFTPProviderError::authenticationFailed(), "The SFTP server rejected the username, password, or key.", EACCES,
         State::authenticationFailed},
        {SFTPProviderError::timedOut(), "The SFTP server took too long to respond.", ETIMEDOUT, State::offline},
        {SFTPProviderError::unsupportedOperation(), "This operation is not supported by the SFTP provider.", ENOTSUP,
         State::error},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.description(), row.description);
        EXPECT_EQ(row.error.posixCode(), row.code) << row.description;
        EXPECT_EQ(row.error.mountState(), row.state) << row.description;
    }
}

TEST(SFTPProviderErrorTest, HostKeyMismatchTextAndEquality) {
    auto e = SFTPProviderError::hostKeyMismatch("ssh-ed25519 AAAA", "ssh-ed25519 BBBB");
    EXPECT_EQ(e.description(),
              "The server's host key changed.\nExpected: ssh-ed25519 AAAA\nReceived: ssh-ed25519 BBBB\n"
              "If you did not change the server, stop here \xE2\x80\x94 someone may be intercepting the connection.");
    EXPECT_EQ(e.posixCode(), EACCES);
    EXPECT_EQ(e.mountState(), State::hostKeyMismatch);
    EXPECT_EQ(e.actualKey(), "ssh-ed25519 BBBB");
    EXPECT_NE(SFTPProviderError::connectionFailed("a"), SFTPProviderError::connectionFailed("b"));
    EXPECT_EQ(SFTPProviderError::notConnected(), SFTPProviderError::notConnected());
}

TEST(SFTPValueTypes, EqualityIsFieldByField) {
    SFTPEntry a{"n", "/p/n", false, false, 1, {}, std::nullopt, std::nullopt, std::nullopt};
    SFTPEntry b = a;
    b.path = "/q/n";
    EXPECT_NE(a, b);
    SFTPAttributes x{false, false, 0, {}, std::nullopt, std::nullopt, std::nullopt};
    SFTPAttributes y = x;
    y.permissions = 0;
    EXPECT_NE(x, y);
}
