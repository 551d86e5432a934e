// Dropbox drives end to end: the mount command serves a real FUSE mount of a fake Dropbox on
// loopback (reached through TOLVENMARK_DROPBOX_BASE_URL), and every change made through the mount
// is checked on the fake's side.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultFolder.h"
#include "TolvenmarkVault/VaultNames.h"
#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/accounts/AccountStore.h"
#include "dropbox/DropboxAPI.h"
#include "dropbox/DropboxProvider.h"
#include "platform/http/CurlHTTPTransport.h"
#include "tests/fs/FUSEMount.h"
#include "tests/support/DropboxFakeServer.h"
#include "tests/support/MountedDrive.h"

using namespace std::chrono_literals;
using CloudCore::Bytes;
using TolvenmarkTest::DropboxFakeServer;
using TolvenmarkTest::eventually;
using TolvenmarkTest::MountedDrive;
using TolvenmarkTest::runProgram;

namespace {

// The same size and seed give the same bytes, so a test can build the expected content again
// instead of keeping it. Another seed starts the sequence elsewhere, which keeps files in one test
// distinguishable.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of this kind of generator repeat quickly: the
        // lowest byte has a period of at most 256 steps, which would hide a block written at the
        // wrong offset.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// A file that can't be opened gives nullopt, while an empty file gives empty Bytes, so the two
// compare as different.
std::optional<Bytes> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The placeholder lets a failed comparison show that the file could not be opened rather than that
// it was empty.
std::string text(const std::optional<Bytes>& bytes) { return bytes ? CloudCore::stringFrom(*bytes) : "<none>"; }

// Writes the bytes through open/write/close; the errno of the first failing step (0 when none).
int writeFile(const std::string& path, const Bytes& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    // The mode matters only when O_CREAT makes the file. Without O_TRUNC in the flags, old content
    // past the new bytes stays.
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    // One write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. With empty bytes it doesn't run, and the file is just opened and closed.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // errno is copied first because the close that follows may overwrite it.
            int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // The result of close counts as a step of its own: the mount uploads at close, so a failed
    // upload shows up here even after the writes succeeded.
    return ::close(fd) == 0 ? 0 : errno;
}

// The set makes comparisons independent of the order readdir gives. A folder that can't be opened
// looks the same as an empty one.
std::set<std::string> listing(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (auto* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Each test has its own fake server. SetUp starts the server but doesn't mount, so that a test can
// fill the fake first and then choose the account with MOUNT.
class DropboxMount : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without usable FUSE skips the test before any server is started.
        if (auto why = TolvenmarkFSTests::fuseUnavailableReason()) GTEST_SKIP() << *why;
        std::string whyNot;
        fake = DropboxFakeServer::start(&whyNot);
        ASSERT_TRUE(fake) << whyNot;
    }
    void TearDown() override {
        // The drive goes first, so that the server is still there to answer the mount command
        // while it ends. The order of the two members gives the same order of destruction.
        drive.reset();
        fake.reset();
    }

    // Mounts a Dropbox account of the fake; skips when the kernel refuses the mount.
    void mount(bool readOnly = false) {
        auto account = TolvenmarkSFTP::SFTPAccount::dropbox(CloudCore::UUID::random(), "Dropbox", "user@example.com",
                                                            DropboxFakeServer::appKey, readOnly);
        // The refresh token is the fourth credential; the first three are not used for a Dropbox
        // account.
        mount(account, TolvenmarkSFTP::SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, fake->refreshToken()));
    }
    // Needs a started fake, because its address goes into the environment of the mount command.
    // The drive is kept even when mounting fails, so its log can be read.
    void mount(const TolvenmarkSFTP::SFTPAccount& account, const TolvenmarkSFTP::SFTPCredentials& credentials) {
        drive = std::make_unique<MountedDrive>(account, credentials,
                                               std::vector<std::string>{"TOLVENMARK_DROPBOX_BASE_URL=" + fake->baseURL()});
        // A mount that doesn't appear is a skip when the kernel refuses mounts in general, and a
        // failure with the command's log otherwise.
        if (!drive->waitUntilMounted()) {
            if (auto why = TolvenmarkFSTests::fuseMountRefusedReason()) GTEST_SKIP() << *why;
            FAIL() << "the drive did not mount: " << drive->log();
        }
    }
    // Turns a path relative to the Dropbox root into one under the mountpoint; it needs a drive to
    // exist.
    std::string at(const std::string& relative) const { return drive->path(relative); }
    // A non-zero status is recorded as a non-fatal failure with the program's stderr, so callers
    // may ignore the result. Commands that are meant to fail go through runProgram directly.
    int run(const std::vector<std::string>& arguments) {
        std::string errors;
        int status = runProgram(arguments, &errors);
        if (status != 0) ADD_FAILURE() << arguments[0] << " failed (" << status << "): " << errors;
        return status;
    }

    std::unique_ptr<DropboxFakeServer> fake;
    std::unique_ptr<MountedDrive> drive;
};

// ASSERT, FAIL and GTEST_SKIP return only from the function they stand in, here mount(). The macro
// repeats the return in the test body, so a test doesn't go on without a drive. It must therefore
// be used directly in a test.
#define MOUNT(...)                                   \
    do {                                             \
        ASSERT_NO_FATAL_FAILURE(mount(__VA_ARGS__)); \
        if (IsSkipped()) return;                     \
    } while (0)

// Ordinary command line tools work on the mount, and after each step the fake is asked directly.
// The steps build on each other: big.bin, a.txt and the input file are changed along the way, so
// their order matters.
TEST_F(DropboxMount, EverydayOperationsReachDropbox) {
    Bytes big = pattern(3 << 20, 1);
    fake->putFile("/Docs/a.txt", CloudCore::bytesFrom("hello"));
    fake->putFile("/big.bin", big);
    fake->putFolder("/Empty");
    MOUNT();
    // The mount command has to say in its log that it was pointed at another server.
    EXPECT_NE(drive->log().find("warning: TOLVENMARK_DROPBOX_BASE_URL is set"), std::string::npos);

    // ls and cat.
    EXPECT_EQ(listing(drive->mountpoint()), (std::set<std::string>{"Docs", "big.bin", "Empty"}));
    EXPECT_EQ(text(readFile(at("Docs/a.txt"))), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(at("big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 << 20);

    // cp in and out: close returns once Dropbox holds the bytes.
    char local[] = "/tmp/tolvenmark-dropbox-local-XXXXXX";
    // mkdtemp writes the chosen name into its argument, which is why the template is a writable
    // array and not a string literal.
    ASSERT_TRUE(mkdtemp(local));
    std::string in = std::string(local) + "/in.bin", out = std::string(local) + "/out.bin";
    // The 17 extra bytes make 1048593, a size that is no multiple of a page or block, so the tail
    // of a copy is tested too.
    Bytes payload = pattern((1 << 20) + 17, 2);
    ASSERT_EQ(writeFile(in, payload), 0);
    // The fake is checked right after cp without polling, which holds only because close waits for
    // the upload.
    run({"cp", in, at("Docs/copied.bin")});
    EXPECT_EQ(fake->fileContent("/Docs/copied.bin"), payload);
    run({"cp", at("big.bin"), out});
    EXPECT_EQ(readFile(out), big);

    // dd into the middle of an existing file.
    Bytes patch = pattern(4096, 3);
    // The input file is truncated and now holds just the 4096 patch bytes, one block for the dd
    // below. It is also the source for the later copies.
    ASSERT_EQ(writeFile(in, patch), 0);
    // The offset is 256 blocks of 4096 bytes, 1048576, the same 1 << 20 used for the expected
    // content below. conv=notrunc keeps the part of the file after the patch.
    run({"dd", "if=" + in, "of=" + at("big.bin"), "bs=4096", "seek=256", "conv=notrunc", "status=none"});
    std::copy(patch.begin(), patch.end(), big.begin() + (1 << 20));
    EXPECT_EQ(fake->fileContent("/big.bin"), big);
    // Without conv=notrunc dd cuts the file at the seek offset, here 2 bytes, and then writes 3:
    // "he" stays and the patch supplies the rest.
    run({"dd", "if=" + in, "of=" + at("Docs/a.txt"), "bs=1", "seek=2", "count=3", "status=none"});
    EXPECT_EQ(fake->fileContent("/Docs/a.txt"), (Bytes{'h', 'e', patch[0], patch[1], patch[2]}));

    // mv within and across folders, rm, mkdir, rmdir.
    run({"mv", at("Docs/copied.bin"), at("Docs/renamed.bin")});
    run({"mv", at("Docs/renamed.bin"), at("Empty/moved.bin")});
    EXPECT_EQ(fake->fileContent("/Empty/moved.bin"), payload);
    EXPECT_EQ(fake->children("/Docs"), std::vector<std::string>{"a.txt"});
    // Moving the folder has to carry its file along, under the folder's new name.
    run({"mv", at("Empty"), at("Docs/Nested")});
    EXPECT_EQ(fake->fileContent("/Docs/Nested/moved.bin"), payload);
    run({"rm", at("Docs/Nested/moved.bin")});
    EXPECT_FALSE(fake->exists("/Docs/Nested/moved.bin"));
    run({"mkdir", at("New")});
    EXPECT_TRUE(fake->isFolder("/New"));
    run({"rmdir", at("New")});
    EXPECT_FALSE(fake->exists("/New"));
    // Docs still holds a.txt and Nested, so rmdir must fail. runProgram is used because run would
    // report that as a test failure.
    EXPECT_NE(runProgram({"rmdir", at("Docs")}), 0);
    EXPECT_TRUE(fake->exists("/Docs/a.txt"));

    // truncate; a time set while the file is written goes with its upload (Dropbox keeps a time
    // only with content: touch -d of a file with nothing to upload keeps Dropbox's own time).
    run({"truncate", "-s", "1000", at("Docs/a.txt")});
    EXPECT_EQ(fake->fileContent("/Docs/a.txt")->size(), 1000u);
    run({"touch", "-d", "2021-03-04 05:06:07 UTC", at("Docs/t.txt")});
    EXPECT_EQ(fake->fileContent("/Docs/t.txt"), Bytes{});
    run({"cp", "--preserve=timestamps", in, at("Docs/kept.bin")});
    // The source's time is read back from the local disk and cut to whole seconds, as the time
    // kept on the fake's side has no fraction to compare.
    ASSERT_EQ(::stat(in.c_str(), &st), 0);
    EXPECT_EQ(fake->clientModified("/Docs/kept.bin"), CloudCore::dates::truncatedToSeconds(
                                                          CloudCore::Date(std::chrono::seconds(st.st_mtim.tv_sec))));
    std::filesystem::remove_all(local);
    EXPECT_EQ(drive->stop(), 0);
}

// Dropbox treats names that differ only in letter case as one name but remembers the spelling,
// while Linux programs expect distinct names. This test fixes how the mount joins the two.
TEST_F(DropboxMount, NamesAsDropboxKeepsThem) {
    fake->putFile("/Report.txt", CloudCore::bytesFrom("r"));
    fake->putFile("/café €.txt", CloudCore::bytesFrom("c"));
    MOUNT();
    EXPECT_EQ(listing(drive->mountpoint()), (std::set<std::string>{"Report.txt", "café €.txt"}));
    EXPECT_EQ(text(readFile(at("café €.txt"))), "c");
    // Another spelling of a name Dropbox has is that name: creating it is refused, nothing is lost.
    EXPECT_EQ(::open(at("report.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    // errno is read straight after the failed open, before another call can change it.
    EXPECT_EQ(errno, EEXIST);
    // Even without O_EXCL the open is refused: the folder lists Report.txt, and opening another
    // spelling with O_TRUNC would otherwise empty that file.
    EXPECT_EQ(writeFile(at("REPORT.TXT"), CloudCore::bytesFrom("other")), EEXIST);
    // The fake finds the file under a lower case path too, so the lookup doesn't depend on the
    // spelling. The old content must be intact.
    EXPECT_EQ(fake->fileContent("/report.txt"), CloudCore::bytesFrom("r"));
    // A change of letter case only.
    run({"mv", at("Report.txt"), at("REPORT.txt")});
    // The lookup path ignores case, so displayPath is needed to see that the spelling itself
    // changed.
    EXPECT_EQ(fake->displayPath("/report.txt"), "/REPORT.txt");
    EXPECT_EQ(listing(drive->mountpoint()), (std::set<std::string>{"REPORT.txt", "café €.txt"}));
    EXPECT_EQ(writeFile(at("Neu ü.txt"), CloudCore::bytesFrom("n")), 0);
    EXPECT_EQ(fake->fileContent("/Neu ü.txt"), CloudCore::bytesFrom("n"));
}

// POSIX lets a rename replace a file but not a folder that has entries. Both cases are tried on
// items that exist before the mount.
TEST_F(DropboxMount, RenamesOverExistingItemsFollowPOSIX) {
    fake->putFile("/src.txt", CloudCore::bytesFrom("new"));
    fake->putFile("/dst.txt", CloudCore::bytesFrom("old"));
    fake->putFile("/Full/x", CloudCore::bytesFrom("x"));
    fake->putFolder("/Dir");
    MOUNT();
    // The result is dropped; the call makes the mount read the root folder before the renames.
    listing(drive->mountpoint());
    // Full contains x, so replacing it with Dir has to fail and leave both folders as they were.
    EXPECT_EQ(::rename(at("Dir").c_str(), at("Full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(fake->fileContent("/Full/x"), CloudCore::bytesFrom("x"));
    EXPECT_EQ(::rename(at("src.txt").c_str(), at("dst.txt").c_str()), 0);
    EXPECT_EQ(fake->fileContent("/dst.txt"), CloudCore::bytesFrom("new"));
    // The vector is compared in order, with upper case names before lower case ones. src.txt is
    // gone and dst.txt appears once.
    EXPECT_EQ(fake->children("/"), (std::vector<std::string>{"Dir", "Full", "dst.txt"}));
}

// The two sizes sit on either side of the switch: exactly the limit still goes as one request, one
// byte more needs an upload session.
TEST_F(DropboxMount, SingleUploadsUpToTheLimitAndSessionsAbove) {
    MOUNT();
    for (std::int64_t size : {TolvenmarkDropbox::DropboxAPI::simpleUploadLimit, TolvenmarkDropbox::DropboxAPI::simpleUploadLimit + 1}) {
        // The size is also the seed, so the two files differ in content as well as in length.
        Bytes content = pattern(static_cast<std::size_t>(size), static_cast<unsigned>(size));
        // The request log is emptied so that the counts below belong to this size alone.
        fake->clearRequests();
        std::string name = "size-" + std::to_string(size);
        ASSERT_EQ(writeFile(at(name), content), 0);
        EXPECT_EQ(fake->fileContent("/" + name), content);
        bool single = size == TolvenmarkDropbox::DropboxAPI::simpleUploadLimit;
        // The creation's upload is empty; the content goes as one upload or as a session. A slow
        // write may also meet the poll's flush of waiting copies, which sends what was written so
        // far, by the same rule: no single upload is ever over the limit.
        std::size_t largest = 0;
        // Taking the largest body ignores the empty upload that creates the file.
        for (auto& sent : fake->requests("files/upload")) largest = std::max(largest, sent.bodySize);
        if (single) {
            // A body as large as the file shows that one request carried all of it.
            EXPECT_EQ(largest, std::size_t(size));
            EXPECT_EQ(fake->count("files/upload_session/finish"), 0);
        } else {
            EXPECT_LE(largest, std::size_t(TolvenmarkDropbox::DropboxAPI::simpleUploadLimit));
            EXPECT_GE(fake->count("files/upload_session/finish"), 1);
        }
        ASSERT_EQ(::unlink(at(name).c_str()), 0);
    }
}

// The prepared replies are used in the order they are queued, one per upload, so the pass-through
// for the creation has to come before the error.
TEST_F(DropboxMount, AFailedUploadIsReturnedByCloseAndRecorded) {
    MOUNT();
    // The first upload makes the empty file; the second, at close, fails.
    fake->failNext("files/upload", DropboxFakeServer::passThrough());
    fake->failNext("files/upload", DropboxFakeServer::errorSummary(409, "path/insufficient_space/.."));
    // Dropbox's insufficient_space has to arrive at the program as ENOSPC, the errno a full disk
    // gives.
    EXPECT_EQ(writeFile(at("full.txt"), CloudCore::bytesFrom("data")), ENOSPC);
    // The problem is also recorded outside the mount command, where the host application can read
    // a message meant for the user.
    auto problem = drive->uploadProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "Your Dropbox is full.");
    // The copy waits; the host application's retry request sends it and clears the problem.
    drive->requestRetry();
    // The retry runs in the mount command's own process, so the test polls for its effect instead
    // of checking once.
    EXPECT_TRUE(eventually([&] { return fake->fileContent("/full.txt") == CloudCore::bytesFrom("data"); }));
    EXPECT_TRUE(eventually([&] { return !drive->uploadProblem(); }));
}

// Both files are left open when the command is killed, so no close has uploaded them. What was
// written must be found again in the staging directory, for an existing file and for a new one.
TEST_F(DropboxMount, StagedFilesSurviveAKilledMountCommand) {
    fake->putFile("/kept.txt", CloudCore::bytesFrom("before"));
    MOUNT();
    int fd = ::open(at("kept.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The new text has the same 6 bytes as "before" and replaces it whole, so no mix of old and
    // new can pass as correct.
    ASSERT_EQ(::pwrite(fd, "after!", 6, 0), 6);
    int fresh = ::open(at("fresh.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fresh, 0);
    ASSERT_EQ(::write(fresh, "new", 3), 3);
    // The kill has to come before the descriptors are closed, since a close would start the upload
    // this test must prevent. The closes afterwards just release the descriptors.
    drive->kill();
    ::close(fd);
    ::close(fresh);
    EXPECT_EQ(fake->fileContent("/kept.txt"), CloudCore::bytesFrom("before"));
    // pending.json is the record that lets the next mount find the staged files.
    EXPECT_TRUE(std::filesystem::exists(drive->stagingDirectory() + "/pending.json"));

    ASSERT_TRUE(drive->remount()) << drive->log();
    // The reader gets the staged bytes after the remount, before the test asks for a retry.
    EXPECT_EQ(text(readFile(at("kept.txt"))), "after!");
    drive->requestRetry();
    EXPECT_TRUE(eventually([&] { return fake->fileContent("/kept.txt") == CloudCore::bytesFrom("after!"); }));
    EXPECT_TRUE(eventually([&] { return fake->fileContent("/fresh.txt") == CloudCore::bytesFrom("new"); }));
    // The record disappears once nothing waits any more, which shows that both uploads were
    // counted as done.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(drive->stagingDirectory() + "/pending.json"); }));
}

// Access tokens are fetched on demand. Many requests that need one at the same time must share a
// single refresh, and an expiry during a transfer must cost just one more.
TEST_F(DropboxMount, OneRefreshForManyCallersAndAnExpiredTokenMidTransfer) {
    for (int i = 0; i < 16; ++i) fake->putFile("/f" + std::to_string(i), pattern(1000, i));
    Bytes big = pattern(24 << 20, 99);
    fake->putFile("/big.bin", big);
    // Holding the token reply keeps the client without a token while the readers start. The hold
    // is set before the mount so that it catches the very first token request.
    fake->holdNext("oauth2/token");
    MOUNT();
    std::vector<std::future<std::optional<Bytes>>> readers;
    for (int i = 0; i < 16; ++i)
        readers.push_back(std::async(std::launch::async, [this, i] { return readFile(at("f" + std::to_string(i))); }));
    // Waits until the token request has reached the server; releasing earlier would leave nothing
    // held.
    ASSERT_TRUE(fake->waitHeld());
    fake->release();
    // i is both the file number and the seed, so a reply given to the wrong reader would be
    // noticed.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(readers[i].get(), pattern(1000, i));
    EXPECT_EQ(fake->tokenRequests(), 1);

    // The token expires while a large read runs: refreshed once, and the read goes on.
    fake->holdNext("files/download");
    auto reading = std::async(std::launch::async, [this] { return readFile(at("big.bin")); });
    // The download request is already at the server with its token when the tokens expire, so the
    // client can't know beforehand that it needs a new one.
    ASSERT_TRUE(fake->waitHeld());
    fake->expireAccessTokens();
    fake->release();
    EXPECT_EQ(reading.get(), big);
    // The count includes the first token of this test: one for the mount's reads and one after the
    // expiry.
    EXPECT_EQ(fake->tokenRequests(), 2);
}

// Writes must be refused on the local side with EROFS; the upload count of 0 shows that no attempt
// reached Dropbox.
TEST_F(DropboxMount, ReadOnlyDrive) {
    fake->putFile("/a.txt", CloudCore::bytesFrom("a"));
    MOUNT(true);
    EXPECT_EQ(text(readFile(at("a.txt"))), "a");
    EXPECT_EQ(writeFile(at("a.txt"), CloudCore::bytesFrom("b")), EROFS);
    EXPECT_EQ(::mkdir(at("d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(fake->count("files/upload"), 0);
}

// The vault is created through the provider, used through the mount, and then inspected as raw
// items on the fake. The key from the creation is what allows the inspection to decrypt the names.
TEST_F(DropboxMount, AVaultFolderOnDropboxKeepsOnlyCiphertextThere) {
    // The vault is made as the host application makes it: through a provider of the whole Dropbox.
    auto http = std::make_shared<TolvenmarkHTTP::CurlHTTPTransport>();
    auto endpoints = *TolvenmarkDropbox::DropboxEndpoints::at(fake->baseURL());
    auto tokens = std::make_shared<TolvenmarkDropbox::DropboxTokenSource>(
        TolvenmarkDropbox::DropboxOAuth(DropboxFakeServer::appKey, http, endpoints), fake->refreshToken());
    char staging[] = "/tmp/tolvenmark-dropbox-vault-XXXXXX";
    ASSERT_TRUE(mkdtemp(staging));
    // Declared outside the block because it is needed for the credentials and the final check,
    // after the provider is gone.
    std::optional<TolvenmarkVault::VaultKey> key;
    {
        // The block ends the provider's life before its staging directory is removed.
        TolvenmarkDropbox::DropboxProvider whole(CloudCore::UUID::random(), "Dropbox",
                                                 TolvenmarkDropbox::DropboxAPI(tokens, http, {}, endpoints), staging,
                                                 false, "");
        key = TolvenmarkVault::VaultFolder::create("Vault", "/", "Vault", "a password", whole, 1024).key;
    }
    std::filesystem::remove_all(staging);
    EXPECT_TRUE(fake->exists("/Vault/vault.json"));

    auto account = TolvenmarkSFTP::SFTPAccount::dropbox(CloudCore::UUID::random(), "Dropbox vault", "user@example.com",
                                                        DropboxFakeServer::appKey, false);
    // This path is what makes the mount show the vault's decrypted content instead of the whole
    // Dropbox.
    account.vaultFolderID = "/Vault";
    CloudCore::Bytes raw = key->rawBytes();
    std::string vaultKey = CloudCore::base64Encode(raw);
    // The raw copy of the key is cleared as soon as its Base64 text exists, and the text is
    // cleared once the mount has been given it.
    CloudCore::wipe(raw);
    MOUNT(account, TolvenmarkSFTP::SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, fake->refreshToken(), vaultKey));
    CloudCore::wipe(vaultKey);

    // The changes cover a nested file, one of 3 MiB, a rename to a non-ASCII name and a deletion,
    // so that names and contents pass through encryption in several ways.
    Bytes large = pattern(3 << 20, 5);
    ASSERT_EQ(::mkdir(at("Projects").c_str(), 0755), 0);
    ASSERT_EQ(writeFile(at("Projects/plan.txt"), CloudCore::bytesFrom("secret plan")), 0);
    ASSERT_EQ(writeFile(at("large.bin"), large), 0);
    ASSERT_EQ(writeFile(at("empty"), {}), 0);
    ASSERT_EQ(::rename(at("Projects/plan.txt").c_str(), at("Projects/Plan ü.txt").c_str()), 0);
    ASSERT_EQ(::unlink(at("empty").c_str()), 0);

    // A new mount command has none of the old one's memory, so the names and contents checked next
    // must be recoverable from what was stored.
    ASSERT_TRUE(drive->remount()) << drive->log();
    EXPECT_EQ(listing(drive->mountpoint()), (std::set<std::string>{"Projects", "large.bin"}));
    EXPECT_EQ(text(readFile(at("Projects/Plan ü.txt"))), "secret plan");
    EXPECT_EQ(readFile(at("large.bin")), large);

    // On Dropbox: vault.json and encrypted names only, and no file holds its plaintext.
    std::vector<std::string> foreign;
    int files = 0;
    for (const auto& path : fake->allPaths()) {
        if (path == "/Vault" || path == "/Vault/vault.json") continue;
        // An item outside the vault folder is wrong by its place alone, and its path doesn't have
        // the prefix that is cut off below.
        if (path.rfind("/Vault/", 0) != 0) {
            foreign.push_back(path);
            continue;
        }
        // 7 is the length of "/Vault/", leaving the encrypted names with slashes between them.
        std::string rest = path.substr(7);
        // Each path component is encrypted separately, so each is decrypted alone. For "ab/c" the
        // parts are 0 to 2 and 3 to 4; start then becomes 5, past the size of 4, and the loop
        // ends.
        for (std::size_t start = 0; start <= rest.size();) {
            // min turns the npos of the last component into the end of the string.
            auto end = std::min(rest.find('/', start), rest.size());
            if (!TolvenmarkVault::VaultNames::decrypt(rest.substr(start, end - start), *key)) foreign.push_back(path);
            start = end + 1;
        }
        // Folders have no content and are skipped here; their names were checked above.
        if (auto content = fake->fileContent(path)) {
            ++files;
            // Every stored file must begin with the vault format's four marker bytes. min keeps
            // the range inside a shorter file, which then fails the comparison instead of being
            // read past its end.
            EXPECT_EQ(Bytes(content->begin(), content->begin() + std::min<std::size_t>(4, content->size())),
                      CloudCore::bytesFrom("TKV1")) << path;
            // The first 64 bytes of the large file stand for its plaintext: they are long enough
            // not to turn up in ciphertext by chance.
            EXPECT_EQ(std::search(content->begin(), content->end(), large.begin(), large.begin() + 64), content->end());
        }
    }
    EXPECT_EQ(foreign, std::vector<std::string>{});
    // The renamed plan and large.bin remain; the file named empty was deleted, and vault.json was
    // passed over.
    EXPECT_EQ(files, 2);
}

// Here the command line tool makes the vault and its account, not the test. The stored key is then
// removed and recovered with the password before the mount.
TEST_F(DropboxMount, TheVaultCommandsMakeAndUnlockAVaultThatMounts) {
    auto account = TolvenmarkSFTP::SFTPAccount::dropbox(CloudCore::UUID::random(), "Dropbox", "user@example.com",
                                                        DropboxFakeServer::appKey, false);
    // Deferred sets up the drive's account and environment without mounting, because the vault's
    // account doesn't exist yet.
    drive = std::make_unique<MountedDrive>(
        account, TolvenmarkSFTP::SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, fake->refreshToken()),
        std::vector<std::string>{"TOLVENMARK_DROPBOX_BASE_URL=" + fake->baseURL()}, MountedDrive::Deferred{});

    // `vault create` makes the folder on Dropbox and an account that names it by its path.
    const std::string password = "a vault on Dropbox";
    std::string out, err;
    // The password is given twice because creation asks for it again as confirmation; unlocking
    // below takes it once.
    ASSERT_EQ(drive->runTool({"vault", "create", account.id.uuidString(), "Private"}, password + "\n" + password + "\n",
                             &out, &err),
              0)
        << err;
    EXPECT_TRUE(fake->exists("/Private/vault.json"));
    const std::string marker = "Vault account: ";
    ASSERT_NE(out.find(marker), std::string::npos) << out;
    // The text form of a UUID has 36 characters, so exactly the identifier after the marker is
    // parsed.
    auto vaultID = CloudCore::UUID::parse(out.substr(out.find(marker) + marker.size(), 36));
    ASSERT_TRUE(vaultID) << out;
    TolvenmarkSFTP::AccountStore store(drive->container());
    auto vault = store.account(*vaultID);
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->kind, TolvenmarkSFTP::SFTPAccount::Kind::dropbox);
    EXPECT_EQ(vault->vaultFolderID, "/Private");
    // Asks the store again at each call, so it sees what the tool has written in the meantime. A
    // missing key gives nullopt.
    auto storedKey = [&]() -> std::optional<Bytes> {
        auto key = store.credentials(*vault).vaultKey;
        return key ? CloudCore::base64Decode(*key) : std::nullopt;
    };
    const auto key = storedKey();
    ASSERT_TRUE(key && key->size() == 32);

    // Without its key: a wrong password stores nothing, the right one stores the same key.
    auto locked = store.credentials(*vault);
    locked.vaultKey.reset();
    // Storing the credentials without the key puts the account in the state that needs unlocking;
    // the refresh token stays.
    store.saveCredentials(locked, *vault);
    EXPECT_EQ(drive->runTool({"vault", "unlock", vaultID->uuidString()}, "wrong\n", &out, &err), 1);
    EXPECT_NE(err.find("doesn't unlock this vault"), std::string::npos) << err;
    EXPECT_FALSE(storedKey());
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID->uuidString()}, password + "\n", &out, &err), 0) << err;
    // The key belongs to the vault and is recovered with the password. A newly made one would not
    // open the files already there.
    EXPECT_EQ(storedKey(), key);

    // This stands in the test body itself, so skip and fail end the test without the MOUNT macro.
    if (!drive->mount(*vaultID)) {
        if (auto why = TolvenmarkFSTests::fuseMountRefusedReason()) GTEST_SKIP() << *why;
        FAIL() << "the vault did not mount: " << drive->log();
    }
    ASSERT_EQ(writeFile(at("note.txt"), CloudCore::bytesFrom("kept secret")), 0);
    ASSERT_TRUE(drive->remount()) << drive->log();
    EXPECT_EQ(text(readFile(at("note.txt"))), "kept secret");
    // Dropbox holds vault.json and one sealed file under an encrypted name.
    std::vector<std::string> inVault;
    for (const auto& path : fake->allPaths())
        if (path.rfind("/Private/", 0) == 0 && path != "/Private/vault.json") inVault.push_back(path);
    ASSERT_EQ(inVault.size(), 1u);
    auto name = inVault[0].substr(std::string("/Private/").size());
    // The name on Dropbox must decrypt with the stored key to the name used on the mount.
    EXPECT_EQ(TolvenmarkVault::VaultNames::decrypt(name, TolvenmarkVault::VaultKey(*key)), "note.txt");
}

// Runs `tolvenmarkfs signin dropbox` in the drive's environment as a user would: reads the sign-in
// address it prints, lets the fake's sign-in page answer it, and pastes what `answer` makes of
// the address the browser lands on. The command's exit status and output.
int signIn(const MountedDrive& drive, const std::string& baseURL, std::vector<std::string> options,
           const std::function<std::string(const std::string&)>& answer, std::string& output) {
    // The strings in args and env own the characters that argv and envp point to, so neither
    // vector may change once the pointers are taken.
    std::vector<std::string> args = {TOLVENMARKFS_TOOL, "signin", "dropbox"};
    args.insert(args.end(), options.begin(), options.end());
    auto env = drive.environment();
    env.push_back("TOLVENMARK_DROPBOX_BASE_URL=" + baseURL);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the command except for the copies made by dup2, which
    // don't carry the flag. If the command inherited the write end of its own input, it would not
    // see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors of the command are dropped, so output holds stdout alone.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) return -1;
    // Up to the sign-in address.
    std::string address;
    char c;
    std::string line;
    // Reading byte by byte stops right after the address line. The command then waits for input,
    // and a larger buffered read loop waiting for another full line could wait forever on a prompt
    // without a newline.
    while (address.empty() && ::read(out[0], &c, 1) == 1) {
        output += c;
        if (c != '\n') {
            line += c;
            continue;
        }
        // The address is recognised by its two-space indent, which is then cut off.
        if (line.rfind("  http", 0) == 0) address = line.substr(2);
        line.clear();
    }
    std::string landing;
    if (!address.empty()) {
        httplib::Client browser(baseURL);
        // Taking the base URL off leaves the path and query for the client. It doesn't follow
        // redirects by default, so the 302 and its Location can be read here.
        auto page = browser.Get(address.substr(baseURL.size()));
        if (page && page->status == 302) landing = page->get_header_value("Location");
    }
    // answer also runs when there was no redirect and then gets an empty string.
    std::string pasted = answer(landing) + "\n";
    [[maybe_unused]] auto written = ::write(in[1], pasted.data(), pasted.size());
    ::close(in[1]);
    // The rest is read to its end before waiting for the process; a command with much to print
    // could otherwise block on a full pipe and not exit.
    ssize_t n;
    char buffer[4096];
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    // A signal can interrupt the wait, which then has to be started again to collect the status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal gives 128 plus its number, as shells do: signal 9 becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DropboxMount, SignInAddsADriveThatMounts) {
    fake->putFile("/hello.txt", CloudCore::bytesFrom("hi"));
    fake->putFolder("/Vault");
    MOUNT();
    // This first mount supplies an account and an environment for the tool; it is stopped so that
    // the new account can be mounted in its place.
    ASSERT_EQ(drive->stop(), 0);

    std::string output;
    // The whole landing address is pasted, as a user would copy it from the browser.
    int status = signIn(*drive, fake->baseURL(), {"--app-key", DropboxFakeServer::appKey},
                        [](const std::string& landing) { return landing; }, output);
    ASSERT_EQ(status, 0) << output;
    // The long-lived token must go to the store and not appear on the terminal.
    EXPECT_EQ(output.find(fake->refreshToken()), std::string::npos);
    TolvenmarkSFTP::AccountStore store(drive->container());
    std::optional<TolvenmarkSFTP::SFTPAccount> added;
    // The store also holds the account the drive was made with, so the new one is found by its
    // different id.
    for (auto& account : store.accounts())
        if (account.id != drive->accountID()) added = account;
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, TolvenmarkSFTP::SFTPAccount::Kind::dropbox);
    EXPECT_EQ(added->oauthClientID, DropboxFakeServer::appKey);
    EXPECT_EQ(added->email, "user@example.com");
    // The first account is already called Dropbox, so the new one gets a number.
    EXPECT_EQ(added->displayName, "Dropbox 2");
    EXPECT_NE(output.find(added->id.uuidString()), std::string::npos);
    EXPECT_EQ(store.credentials(*added).refreshToken, fake->refreshToken());
    ASSERT_TRUE(drive->mount(added->id)) << drive->log();
    EXPECT_EQ(text(readFile(at("hello.txt"))), "hi");
    ASSERT_EQ(drive->stop(), 0);

    // The bare code works too; a vault folder is recorded for the vault commands.
    status = signIn(*drive, fake->baseURL(), {"--app-key", DropboxFakeServer::appKey, "--vault", "/Vault"},
                    [](const std::string& landing) {
                        // 5 is the length of "code=". From "?code=abc&state=x" this takes "abc";
                        // when no "&" follows, substr stops at the end of the string.
                        auto start = landing.find("code=") + 5;
                        return landing.substr(start, landing.find('&', start) - start);
                    },
                    output);
    ASSERT_EQ(status, 0) << output;
    // The drive's own account, the one from the first sign-in and this one.
    EXPECT_EQ(store.accounts().size(), 3u);
    bool vault = false;
    for (auto& account : store.accounts()) vault = vault || account.vaultFolderID == "/Vault";
    EXPECT_TRUE(vault);

    // A code from no sign-in is refused, and nothing is added.
    status = signIn(*drive, fake->baseURL(), {"--app-key", DropboxFakeServer::appKey},
                    [](const std::string&) { return "made-up"; }, output);
    // The command must report the refusal in its exit status, and the count of accounts stays at
    // 3.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(store.accounts().size(), 3u);
}

}  // namespace
