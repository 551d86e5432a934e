#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/BcryptPBKDF.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/RSASHA2.h"
#include "sftp/SSHWire.h"
#include "sftp/StatVFSHandler.h"
#include "sftp/TOFUHostKeyValidator.h"
#include "sftp/HostKeyMismatchError.h"
#include "tests/support/SSHDServer.h"

using namespace TolvenmarkSFTP;
using CloudCore::Bytes;

namespace {

std::string hex(const Bytes& bytes) {
    std::string out;
    char b[3];
    for (auto c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One folder for the test process's key files, removed when the process ends.
std::string tempFolder() {
    static const struct Folder {
        std::string path;
        Folder() {
            char pattern[] = "/tmp/tolvenmark-keys-XXXXXX";
            path = mkdtemp(pattern);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

}  // namespace

TEST(BcryptPBKDF, PublishedVectors) {
    struct Row {
        std::string password;
        std::string salt;
        std::uint32_t rounds;
        std::string key;
    };
    const Row rows[] = {
        {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {"password", std::string("\0", 1), 4, "c12b566235eee04c212598970a579a67"},
        {std::string("\0", 1), "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {std::string("password\0", 9), std::string("salt\0", 5), 4,
         "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
    };
    for (const auto& row : rows) {
        auto key = bcryptPBKDF(row.password, bytesOf(row.salt), row.rounds, row.key.size() / 2);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(hex(*key), row.key);
    }
    EXPECT_FALSE(bcryptPBKDF("", bytesOf("salt"), 4, 32));
    EXPECT_FALSE(bcryptPBKDF("pw", {}, 4, 32));
    EXPECT_FALSE(bcryptPBKDF("pw", bytesOf("salt"), 0, 32));
    EXPECT_FALSE(bcryptPBKDF("pw", bytesOf("salt"), 4, 1025));
}

TEST(SSHWire, MPIntAndBase64) {
    Bytes out;
    EXPECT_EQ(sshwire::appendMPInt(out, {0x01, 0x00, 0x01}), 7u);
    EXPECT_EQ(hex(out), "00000003010001");
    out.clear();
    EXPECT_EQ(sshwire::appendMPInt(out, {0x00, 0x00, 0x80, 0x01}), 4u + 3u);
    EXPECT_EQ(hex(out), "00000003008001");
    out.clear();
    EXPECT_EQ(sshwire::appendMPInt(out, {0x00, 0x00}), 4u);
    EXPECT_EQ(hex(out), "00000000");
    EXPECT_EQ(sshwire::base64Encode(bytesOf("ab")), "YWI=");
    EXPECT_EQ(*sshwire::base64Decode("YW\nI="), bytesOf("ab"));
    EXPECT_FALSE(sshwire::base64Decode("YW=I"));
    EXPECT_FALSE(sshwire::base64Decode("Y*=="));
}

TEST(OpenSSHPrivateKey, ParsesKeysMadeByKeygen) {
    struct Row {
        std::string type;
        int bits;
        std::string passphrase;
        std::string detected;
    };
    const Row rows[] = {
        {"ed25519", 0, "", "ssh-ed25519"},
        {"ed25519", 0, "correct horse", "ssh-ed25519"},
        {"rsa", 2048, "", "ssh-rsa"},
        {"rsa", 2048, "s3cret", "ssh-rsa"},
        {"ecdsa", 256, "", "ecdsa-sha2-nistp256"},
        {"ecdsa", 384, "", "ecdsa-sha2-nistp384"},
    };
    for (const auto& row : rows) {
        auto pair = TolvenmarkTest::SSHDServer::generateKey(tempFolder(), row.type, row.bits, row.passphrase);
        if (!pair) GTEST_SKIP() << "ssh-keygen is not available";
        EXPECT_EQ(OpenSSHPrivateKey::detectType(pair->privateKey), row.detected);
        std::optional<std::string> passphrase;
        if (!row.passphrase.empty()) passphrase = row.passphrase;
        auto key = OpenSSHPrivateKey::parse(pair->privateKey, passphrase);
        if (row.type == "ecdsa") {
            EXPECT_FALSE(key) << "only Ed25519 and RSA keys are parsed";
            continue;
        }
        ASSERT_TRUE(key) << row.type << " " << row.passphrase;
        // The public blob of the file is the one in the .pub line.
        auto space = pair->publicKey.find(' ');
        auto blob = sshwire::base64Decode(pair->publicKey.substr(space + 1, pair->publicKey.find(' ', space + 1) - space - 1));
        EXPECT_EQ(key->publicBlob, *blob);
        if (!row.passphrase.empty()) {
            EXPECT_FALSE(OpenSSHPrivateKey::parse(pair->privateKey, std::string("wrong")));
            EXPECT_FALSE(OpenSSHPrivateKey::parse(pair->privateKey, std::nullopt));
        }
        if (row.type == "ed25519") {
            // The seed really belongs to the public key.
            EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key->seed.data(), 32);
            Bytes pub(32);
            std::size_t length = 32;
            EVP_PKEY_get_raw_public_key(pkey, pub.data(), &length);
            EVP_PKEY_free(pkey);
            EXPECT_EQ(pub, key->publicKey);
        }
    }
}

TEST(OpenSSHPrivateKey, RefusesOtherTexts) {
    EXPECT_FALSE(OpenSSHPrivateKey::detectType("not a key"));
    EXPECT_FALSE(OpenSSHPrivateKey::detectType("-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n"));
    EXPECT_FALSE(OpenSSHPrivateKey::detectType("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----"));
    // Truncated body: the magic is there, the rest is cut.
    std::string truncated = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + sshwire::base64Encode(bytesOf(std::string("openssh-key-v1\0\0\0", 17))) +
                            "\n-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_FALSE(OpenSSHPrivateKey::detectType(truncated));
    EXPECT_FALSE(OpenSSHPrivateKey::parse(truncated, std::nullopt));
}

TEST(RSASHA2, WireFormsAndSignature) {
    auto pair = TolvenmarkTest::SSHDServer::generateKey(tempFolder(), "rsa", 2048, "");
    if (!pair) GTEST_SKIP() << "ssh-keygen is not available";
    auto key = OpenSSHPrivateKey::parse(pair->privateKey, std::nullopt);
    ASSERT_TRUE(key);
    RSASHA2::PrivateKey priv(key->n, key->e, key->d);
    Bytes blob = priv.publicKey().sshBlob();
    sshwire::Reader reader(blob);
    EXPECT_EQ(reader.text(), "rsa-sha2-512");
    // e before n; n has its top bit set, so it carries a leading zero byte.
    Bytes raw = priv.publicKey().rawRepresentation();
    EXPECT_EQ(hex(Bytes(raw.begin(), raw.begin() + 7)), "00000003010001");
    EXPECT_EQ(raw.size(), 7u + 4u + 257u);
    EXPECT_EQ(raw[11], 0x00);
    std::size_t position = 0;
    auto back = RSASHA2::PublicKey::read(raw, position);
    EXPECT_EQ(back.n, key->n);
    EXPECT_EQ(back.e, key->e);
    EXPECT_EQ(position, raw.size());

    Bytes one;
    sshwire::appendString(one, Bytes{1, 0, 1});
    position = 0;
    try {
        RSASHA2::PublicKey::read(one, position);
        FAIL() << "a single string is not a key";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e, SFTPProviderError::invalidConfiguration("Malformed RSA public key"));
    }
    EXPECT_EQ(position, one.size());

    Bytes data = bytesOf("data to sign");
    auto signature = priv.signature(data);
    EXPECT_EQ(signature.rawRepresentation.size(), 256u);
    Bytes framed;
    EXPECT_EQ(signature.write(framed), 260u);
    EXPECT_FALSE(priv.publicKey().isValidSignature(signature.rawRepresentation, data));
    position = 0;
    EXPECT_EQ(RSASHA2::Signature::read(framed, position).rawRepresentation, signature.rawRepresentation);
    position = 0;
    EXPECT_THROW(RSASHA2::Signature::read(Bytes{0, 0}, position), SFTPProviderError);

    // An independent check: OpenSSL verifies it as PKCS #1 v1.5 over SHA-512 with the public key.
    std::string pubPath = tempFolder() + "/pub.pem";
    std::string sshPubPath = tempFolder() + "/rsa.pub";
    std::FILE* f = std::fopen(sshPubPath.c_str(), "w");
    std::fputs(pair->publicKey.c_str(), f);
    std::fclose(f);
    std::string command = "ssh-keygen -e -m PKCS8 -f " + sshPubPath + " > " + pubPath + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    f = std::fopen(pubPath.c_str(), "r");
    EVP_PKEY* pkey = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_TRUE(pkey);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.rawRepresentation.data(), signature.rawRepresentation.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
}

TEST(StatVFSHandler, RequestBytes) {
    Bytes request = StatVFSHandler::request("/");
    EXPECT_EQ(hex(request), "000000050100000003" "00000021c80000000100000013" + hex(bytesOf("statvfs@openssh.com")) + "000000012f");
}

namespace {

Bytes reply(std::uint32_t id, std::uint64_t bsize, std::uint64_t frsize, std::uint64_t blocks, std::uint64_t bfree,
            std::uint64_t bavail) {
    Bytes body{201};
    sshwire::appendU32(body, id);
    for (auto v : {bsize, frsize, blocks, bfree, bavail, std::uint64_t(1), std::uint64_t(2)}) sshwire::appendU64(body, v);
    Bytes packet;
    sshwire::appendU32(packet, std::uint32_t(body.size()));
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes versionPacket() {
    Bytes packet;
    sshwire::appendU32(packet, 5);
    packet.push_back(2);
    sshwire::appendU32(packet, 3);
    return packet;
}

}  // namespace

TEST(StatVFSHandler, Replies) {
    {
        StatVFSHandler h;
        Bytes all = versionPacket();
        Bytes r = reply(1, 512, 4096, 1000, 250, 200);
        all.insert(all.end(), r.begin(), r.end());
        // Delivered one byte at a time, even inside the length prefixes.
        for (std::size_t i = 0; i < all.size(); ++i) {
            bool done = h.receive(&all[i], 1);
            EXPECT_EQ(done, i + 1 == all.size());
        }
        ASSERT_TRUE(h.space());
        EXPECT_EQ(*h.space(), (CloudCore::CloudSpace{4096000, 1024000, 819200}));
    }
    {
        StatVFSHandler h;
        Bytes r = reply(1, 512, 0, 1000, 250, 200);
        EXPECT_TRUE(h.receive(r.data(), r.size()));
        EXPECT_EQ(*h.space(), (CloudCore::CloudSpace{512000, 128000, 102400}));
    }
    for (auto r : {reply(1, 0, 0, 1, 1, 1), reply(1, 0, 1ull << 32, 1ull << 33, 1, 1)}) {
        StatVFSHandler h;
        EXPECT_TRUE(h.receive(r.data(), r.size()));
        EXPECT_FALSE(h.space());
    }
    {
        // Another request id is skipped; the query keeps waiting.
        StatVFSHandler h;
        Bytes r = reply(2, 512, 512, 1, 1, 1);
        EXPECT_FALSE(h.receive(r.data(), r.size()));
        // A status reply with any id ends it without a figure.
        Bytes status{0, 0, 0, 9, 101, 0, 0, 0, 7, 0, 0, 0, 8};
        EXPECT_TRUE(h.receive(status.data(), status.size()));
        EXPECT_FALSE(h.space());
    }
    {
        // A short extended reply gives no figure; an enormous length is refused without buffering it.
        StatVFSHandler h;
        Bytes shortReply{0, 0, 0, 13, 201, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0};
        EXPECT_TRUE(h.receive(shortReply.data(), shortReply.size()));
        EXPECT_FALSE(h.space());
        StatVFSHandler g;
        Bytes huge{0xff, 0xff, 0xff, 0xff, 201};
        EXPECT_TRUE(g.receive(huge.data(), huge.size()));
        EXPECT_FALSE(g.space());
    }
}

TEST(TOFUHostKeyValidator, CapturesOrChecks) {
    Bytes blob;
    sshwire::appendString(blob, std::string_view("ssh-ed25519"));
    sshwire::appendString(blob, Bytes(32, 7));
    auto text = TOFUHostKeyValidator::hostKeyText(blob.data(), blob.size());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ssh-ed25519 " + sshwire::base64Encode(blob));
    EXPECT_FALSE(TOFUHostKeyValidator::hostKeyText(blob.data(), 3));

    TOFUHostKeyValidator open(std::nullopt);
    open.validate(*text);
    EXPECT_EQ(open.capturedKey(), *text);
    EXPECT_FALSE(open.mismatch());

    TOFUHostKeyValidator same(*text);
    same.validate(*text);
    EXPECT_FALSE(same.capturedKey());

    std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBBBB";
    TOFUHostKeyValidator pinned(other);
    try {
        pinned.validate(*text);
        FAIL();
    } catch (const HostKeyMismatchError& e) {
        EXPECT_EQ(e.expected, other);
        EXPECT_EQ(e.actual, *text);
    }
    EXPECT_EQ(pinned.mismatch(), std::make_pair(other, *text));
    EXPECT_FALSE(pinned.capturedKey());
}
