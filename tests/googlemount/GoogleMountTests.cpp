// Google Drive drives end to end: the mount command serves a real FUSE mount of a drive on the
// fake of Google's endpoints (over real HTTP on loopback), and every change made through the mount
// is checked on the fake's side, as are a vault folder on Drive and its subcommands. One fake for
// the process; most tests share one mount and work in a folder of their own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultNames.h"
#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/DriveStorage.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "tests/container/TestSupport.h"
#include "tests/fs/FUSEMount.h"
#include "tests/support/FakeGoogleDrive.h"
#include "tests/support/MountedDrive.h"

// POSIX leaves this declaration to the program. signIn() looks through it for the few session
// variables it passes on.
extern char** environ;

using namespace std::chrono_literals;
using TolvenmarkTest::FakeGoogleDrive;
using TolvenmarkTest::MountedDrive;
using Fault = FakeGoogleDrive::Fault;

namespace {

// ---- Files on the mount ----

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as an empty string, just like an empty file, so a check
    // that expects "" does not prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a whole file with open/write/close; the errno of the first failing call (close included).
int writeThrough(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    // Returns 0 on success. The default flags create or empty the file; a caller that wants to
    // keep its content passes its own, such as O_APPEND.
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from where the last call stopped.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // Saved first, because the close below may overwrite errno.
            int error = errno;
            close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // On a FUSE mount close waits for the file system's flush and returns its result; this is how
    // a failed upload becomes visible to the caller.
    return close(fd) == 0 ? 0 : errno;
}

std::set<std::string> names(const std::string& path) {
    std::set<std::string> out;
    DIR* dir = opendir(path.c_str());
    // A folder that cannot be opened gives the same empty set as an empty one, so tests compare
    // against names they expect to find.
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") out.insert(name);
    }
    closedir(dir);
    return out;
}

std::string randomText(std::size_t size, unsigned seed) {
    // The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every
    // run. NUL and line-end bytes can occur, which also tests that content is treated as binary.
    std::mt19937 generator(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(generator());
    return s;
}

// Returns the raw status from system(), which is 0 only if the command ran and exited with 0. In a
// pipeline both that status and the redirection belong to the last command, which is dd in the
// tests here.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Single quotes keep spaces and other shell characters literal. The path must not contain a single
// quote itself.
std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

using TolvenmarkTest::eventually;

// ---- The fake and the drives ----

FakeGoogleDrive& fake() {
    // Created on first use and never deleted, so the fake still answers if a mount is torn down
    // while the process exits.
    static FakeGoogleDrive* instance = new FakeGoogleDrive();
    return *instance;
}

// Returns the reason to skip the tests, or no value when they can run. The mount needs FUSE as
// well as a session bus for the Secret Service.
std::optional<std::string> environmentMissing() {
    if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) return "FUSE is not usable here (" + *reason + ")";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return std::string("no Secret Service session (run under tests/support/with-keyring.sh)");
    return std::nullopt;
}

// Starts a mount for a new account with a random id and a refresh token of its own, so that two
// mounts never share credentials. The environment variable points the command at the fake. The
// result may not be mounted yet: callers have to use waitUntilMounted() first.
std::unique_ptr<MountedDrive> mountDrive(bool readOnly = false) {
    auto account = TolvenmarkSFTP::SFTPAccount::googleDrive(CloudCore::UUID::random(), "Google Test",
                                                            std::string("someone@example.com"),
                                                            FakeGoogleDrive::clientID, readOnly);
    TolvenmarkSFTP::SFTPCredentials credentials;
    credentials.refreshToken = fake().issueRefreshToken();
    return std::make_unique<MountedDrive>(account, credentials,
                                          std::vector<std::string>{"TOLVENMARK_GOOGLE_BASE_URL=" + fake().baseURL()});
}

// The tests of this fixture share one mount, started by the first SetUp and kept until the suite
// ends. What separates them is a folder on the drive named after the running test; path() and
// remote() both work inside it, one through the mount and the other on the fake.
class GoogleMount : public ::testing::Test {
protected:
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        // The skip returns from SetUp at once and leaves drive_ null, the case TearDown has to
        // allow for.
        if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
        // Faults and latency belong to the one fake of the process, so whatever an earlier test
        // left behind would hit this one.
        fake().clearFaults();
        fake().setLatency(0ms);
        if (!shared_) {
            shared_ = mountDrive();
            if (!shared_->waitUntilMounted()) FAIL() << "the mount command did not mount: " << shared_->log();
        }
        drive_ = shared_.get();
        // A folder of the test's own on the drive, made on Drive's side.
        folderName_ = std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folderID_ = fake().addFolder("root", folderName_);
    }

    void TearDown() override {
        // googletest runs TearDown even after a skipped SetUp, when there is no mount whose log
        // could be searched.
        if (drive_) {
            // The list covers what the fake has issued to any test so far, not only the tokens of
            // this one.
            for (auto& secret : fake().issuedSecrets())
                ASSERT_EQ(drive_->log().find(secret), std::string::npos) << "a token reached the log";
        }
    }

    std::string path(const std::string& relative) const { return drive_->path(folderName_ + "/" + relative); }
    std::string folder() const { return drive_->path(folderName_); }
    // Asks the fake directly instead of the mount, so it shows what really arrived on Drive and
    // not what the mount believes or has cached.
    std::optional<FakeGoogleDrive::File> remote(const std::string& relative) const {
        return fake().find("/" + folderName_ + "/" + relative);
    }

    static std::unique_ptr<MountedDrive> shared_;
    // Borrowed from shared_, which owns the mount.
    MountedDrive* drive_ = nullptr;
    std::string folderName_;
    std::string folderID_;
};

std::unique_ptr<MountedDrive> GoogleMount::shared_;

}  // namespace

TEST_F(GoogleMount, EverydayCommandsReachDrive) {
    fake().addFile(folderID_, "hello.txt", "hello from Drive\n", "text/plain");
    EXPECT_EQ(names(folder()), std::set<std::string>{"hello.txt"});
    EXPECT_EQ(readText(path("hello.txt")), "hello from Drive\n");

    // cp in and out.
    std::string big = randomText(7 << 20, 1);
    std::string local = "/tmp/tolvenmark-google-big-" + std::to_string(getpid());
    std::ofstream(local, std::ios::binary) << big;
    ASSERT_EQ(run("cp " + shellQuoted(local) + " " + shellQuoted(path("big.bin"))), 0);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
    // failure.
    EXPECT_TRUE(remote("big.bin")->content == big);
    ASSERT_EQ(run("cp " + shellQuoted(path("big.bin")) + " " + shellQuoted(local + ".back")), 0);
    EXPECT_TRUE(readText(local + ".back") == big);
    std::filesystem::remove(local);
    std::filesystem::remove(local + ".back");

    // dd with a seek keeps the rest of the file.
    ASSERT_EQ(run("printf XYZ | dd of=" + shellQuoted(path("hello.txt")) + " bs=1 seek=6 conv=notrunc"), 0);
    // Seek 6 lands on "fro" of "from", so XYZ replaces these three bytes and the m after them
    // stays. Without conv=notrunc dd would cut the file at the seek position.
    EXPECT_EQ(remote("hello.txt")->content, "hello XYZm Drive\n");

    // mkdir, mv within and across folders, rm, rmdir.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    EXPECT_TRUE(remote("sub")->isFolder());
    ASSERT_EQ(rename(path("hello.txt").c_str(), path("renamed.txt").c_str()), 0);
    EXPECT_EQ(remote("renamed.txt")->content, "hello XYZm Drive\n");
    ASSERT_EQ(rename(path("renamed.txt").c_str(), path("sub/moved.txt").c_str()), 0);
    EXPECT_EQ(remote("sub/moved.txt")->content, "hello XYZm Drive\n");
    EXPECT_FALSE(remote("renamed.txt"));
    EXPECT_EQ(rmdir(path("sub").c_str()), -1);
    // The folder still holds moved.txt, and the refusal must carry the errno that rmdir(2) gives
    // for that.
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(unlink(path("sub/moved.txt").c_str()), 0);
    ASSERT_EQ(rmdir(path("sub").c_str()), 0);
    EXPECT_FALSE(remote("sub"));
    EXPECT_FALSE(remote("sub/moved.txt"));

    // truncate and touch -d.
    ASSERT_EQ(run("truncate -s 1000 " + shellQuoted(path("big.bin"))), 0);
    EXPECT_TRUE(remote("big.bin")->content == big.substr(0, 1000));
    ASSERT_EQ(run("touch -d '2021-03-04 05:06:07Z' " + shellQuoted(path("big.bin"))), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("big.bin").c_str(), &st), 0);
    // 2021-03-04 05:06:07 UTC in seconds since 1970; the Z in the touch command keeps the
    // machine's time zone out of it. The time has to be right both through stat and in Drive's own
    // metadata.
    EXPECT_EQ(st.st_mtime, 1614834367);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(remote("big.bin")->modifiedTime->time_since_epoch()).count(),
              1614834367);
    EXPECT_EQ(st.st_size, 1000);
}

TEST_F(GoogleMount, DriveNamesBecomeLocalNames) {
    FakeGoogleDrive::FileOptions earlier, later;
    earlier.createdTime = std::chrono::system_clock::now() - 1h;
    // The first six characters of an id are what a clashing name is told apart by. Here that is
    // EARLY1 for one file and LATER1 for the other.
    earlier.id = "EARLY1xxxxxxxxxxxxxx";
    later.createdTime = std::chrono::system_clock::now() - 1min;
    later.id = "LATER1xxxxxxxxxxxxxx";
    fake().addFile(folderID_, "report.pdf", "first", "application/pdf", earlier);
    fake().addFile(folderID_, "report.pdf", "second", "application/pdf", later);
    fake().addFile(folderID_, "a/b", "slash", "text/plain");
    fake().addDocument(folderID_, "Meeting notes");
    // Drive allows two files of one name in a folder: the one created first keeps it, the later
    // one gets part of its id before the extension. A slash cannot occur in a local file name and
    // becomes a colon. The Google document is not listed at all.
    EXPECT_EQ(names(folder()), (std::set<std::string>{"report.pdf", "report (LATER1).pdf", "a:b"}));
    EXPECT_EQ(readText(path("report.pdf")), "first");
    EXPECT_EQ(readText(path("report (LATER1).pdf")), "second");
    EXPECT_EQ(readText(path("a:b")), "slash");

    ASSERT_EQ(writeThrough(path("x:y"), "made here"), 0);
    bool slashed = false;
    // The children are searched by name, because a path lookup for "x/y" would take the slash as a
    // folder separator.
    for (const auto& f : fake().children(folderID_)) slashed |= f.name == "x/y" && f.content == "made here";
    EXPECT_TRUE(slashed);
}

TEST_F(GoogleMount, CloseReturnsAfterTheUploadAndReportsItsFailure) {
    ASSERT_EQ(writeThrough(path("done.txt"), "stored"), 0);
    EXPECT_EQ(remote("done.txt")->content, "stored");  // no waiting: close came after the upload

    // The fault matches only the upload request that updates an existing file, so opening and
    // writing go ahead and the refusal meets the upload.
    fake().inject(Fault::on("PATCH", "/upload/", 400).repeated(3));
    EXPECT_EQ(writeThrough(path("done.txt"), "refused"), EIO);
    // The refused upload leaves Drive's last complete version in place.
    EXPECT_EQ(remote("done.txt")->content, "stored");
    // The problem is published by the mount process and may appear a little after close has
    // returned, so the check polls for it.
    EXPECT_TRUE(eventually([&] { return drive_->uploadProblem().has_value(); }, 10s));
    EXPECT_NE(drive_->uploadProblem().value_or("").find("Google Drive error 400"), std::string::npos)
        << drive_->uploadProblem().value_or("");
    fake().clearFaults();
    // The staged copy waits for the next flush; the next close sends it.
    ASSERT_EQ(writeThrough(path("done.txt"), "third", O_WRONLY | O_APPEND), 0);
    // The append landed on the staged "refused", not on Drive's "stored", so the text whose upload
    // failed was kept and went up together with the new end.
    EXPECT_EQ(remote("done.txt")->content, "refusedthird");
}

TEST_F(GoogleMount, AFileThatGrewOnDriveIsNeverCutToAnOldSize) {
    std::string id = fake().addFile(folderID_, "grows.txt", "0123456789");
    EXPECT_EQ(readText(path("grows.txt")), "0123456789");
    // The file doubles from 10 to 20 bytes behind the mount's back, just after the mount has read
    // it at the old size.
    fake().setContent(id, "0123456789abcdefghij");
    ASSERT_EQ(run("printf X | dd of=" + shellQuoted(path("grows.txt")) + " bs=1 seek=0 conv=notrunc"), 0);
    // Only the first byte differs and all 20 are there. A write based on the remembered size would
    // have ended the file after the 9.
    EXPECT_EQ(fake().file(id)->content, "X123456789abcdefghij");
}

TEST_F(GoogleMount, AReplacingMoveThatFailsKeepsTheTarget) {
    ASSERT_EQ(writeThrough(path("source.txt"), "source"), 0);
    ASSERT_EQ(writeThrough(path("target.txt"), "target"), 0);
    auto source = remote("source.txt");
    // The fault is tied to the id of the source file, so it strikes the request that would rename
    // it.
    fake().inject(Fault::on("PATCH", "/drive/v3/files/" + source->id, 400));
    EXPECT_NE(rename(path("source.txt").c_str(), path("target.txt").c_str()), 0);
    // If the target were removed before the move had succeeded, this failure would lose its
    // content.
    EXPECT_EQ(remote("target.txt")->content, "target");
    EXPECT_EQ(remote("source.txt")->content, "source");
    fake().clearFaults();
    // The same call now succeeds, which shows that the failed attempt left both files usable.
    ASSERT_EQ(rename(path("source.txt").c_str(), path("target.txt").c_str()), 0);
    EXPECT_EQ(remote("target.txt")->content, "source");
    EXPECT_EQ(readText(path("target.txt")), "source");
}

TEST_F(GoogleMount, AnExpiredTokenMidTransferIsRefreshedWithoutFailingIt) {
    // At 20 MiB the file takes several ranged reads, and the upload below several chunks. A small
    // file would be done before its fault could strike.
    std::string content = randomText(20 << 20, 2);
    std::string id = fake().addFile(folderID_, "large.bin", content);
    // The third ranged read finds the token refused.
    fake().inject(Fault::on("GET", "/drive/v3/files/" + id, 401).withParam("alt", "media").afterMatches(2));
    EXPECT_EQ(readText(path("large.bin")), content);

    // A resumable upload whose second chunk finds the token refused.
    fake().inject(Fault::on("PUT", "/upload/", 401).afterMatches(1));
    std::string upload = randomText(20 << 20, 3);
    ASSERT_EQ(writeThrough(path("up.bin"), upload), 0);
    // Equality over the full length shows that the repeated chunk was neither dropped nor stored
    // twice.
    EXPECT_EQ(remote("up.bin")->content, upload);
}

TEST_F(GoogleMount, RateLimitsAndServerErrorsAreWaitedOut) {
    fake().addFile(folderID_, "a.txt", "a");
    fake().inject(Fault::on("GET", "/drive/v3/files", 429));
    fake().inject(Fault::on("GET", "/drive/v3/files", 503));
    // The listing must come back complete although requests for it are answered with 429 and 503.
    // An attempt that gave up would show as an empty set.
    EXPECT_EQ(names(folder()), std::set<std::string>{"a.txt"});
}

TEST_F(GoogleMount, ManyConcurrentCallersShareOneRefresh) {
    std::vector<std::string> folders;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i);
        fake().addFile(fake().addFolder(folderID_, name), "f", "x");
        folders.push_back(name);
    }
    EXPECT_EQ(names(folder()).size(), 8u);
    EXPECT_NE(drive_->log().find("TOLVENMARK_GOOGLE_BASE_URL is set"), std::string::npos) << drive_->log();
    // Every token handed out so far is refused now; the next requests all meet a 401 at once.
    fake().expireAccessTokens();
    // Every answer now takes 300 ms, so the eight listings overlap and meet the refusal before any
    // of them can have brought back a new token.
    fake().setLatency(300ms);
    // The shared mount has refreshed its token before, so only the difference counts.
    int before = fake().tokenRefreshes();
    std::vector<std::future<std::set<std::string>>> listings;
    for (const auto& name : folders)
        listings.push_back(std::async(std::launch::async, [this, name] { return names(path(name)); }));
    // Waits for all eight threads, so the latency is reset and the counter read only after the
    // last listing has finished.
    for (auto& l : listings) EXPECT_EQ(l.get(), std::set<std::string>{"f"});
    fake().setLatency(0ms);
    // If each caller refreshed for itself, this could be as high as eight.
    EXPECT_EQ(fake().tokenRefreshes() - before, 1);
}

// Killed in the middle of a change: the copy and its manifest wait, and the next mount uploads them.
TEST(GoogleMountRestart, StagedFilesSurviveAKilledMountAndTheNextOneUploadsThem) {
    if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
    std::string folder = "restart-" + CloudCore::UUID::random().uuidString();
    std::string folderID = fake().addFolder("root", folder);
    std::string id = fake().addFile(folderID, "kept.txt", "before");
    // A mount of its own, since this one gets killed and the fixture's mount has to survive for
    // other tests.
    auto drive = mountDrive();
    ASSERT_TRUE(drive->waitUntilMounted()) << drive->log();
    {
        // Opened without O_TRUNC: the write below replaces the six letters of "before" with the
        // six of "AFTER!" in place.
        int fd = open(drive->path(folder + "/kept.txt").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "AFTER!", 6, 0), 6);
        drive->kill();  // the descriptor is still open: nothing was uploaded
        // The mount process is already dead, so this close only gives the descriptor back and
        // cannot cause an upload.
        close(fd);
    }
    EXPECT_EQ(fake().file(id)->content, "before");
    // The manifest on disk is what lets another process find out which staged copies still wait.
    EXPECT_TRUE(std::filesystem::exists(drive->stagingDirectory() + "/pending.json"));
    ASSERT_TRUE(drive->remount()) << drive->log();
    // The new mount has to show the staged text whether or not it has reached Drive by now.
    EXPECT_EQ(readText(drive->path(folder + "/kept.txt")), "AFTER!");
    // The host application's retry request makes the poll task flush at once.
    std::ofstream(CloudCore::DriveStorage(drive->container()).retryMarkerURL(drive->accountID()));
    // The upload runs in the mount process at a time of its own, so the result is polled for.
    EXPECT_TRUE(eventually([&] { return fake().file(id)->content == "AFTER!"; }));
}

TEST(GoogleMountReadOnly, ChangesAreRefusedAndNothingIsUploaded) {
    if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
    std::string folder = "readonly-" + CloudCore::UUID::random().uuidString();
    std::string folderID = fake().addFolder("root", folder);
    fake().addFile(folderID, "r.txt", "read me");
    auto drive = mountDrive(true);
    ASSERT_TRUE(drive->waitUntilMounted()) << drive->log();
    EXPECT_EQ(readText(drive->path(folder + "/r.txt")), "read me");
    // writeThrough() returns the errno of the first failing call, which on a read-only file system
    // is open itself.
    EXPECT_EQ(writeThrough(drive->path(folder + "/r.txt"), "no"), EROFS);
    EXPECT_EQ(mkdir(drive->path(folder + "/d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    // Only r.txt is left, so the refused mkdir did not create its folder on Drive either.
    EXPECT_EQ(fake().children(folderID).size(), 1u);
}

// ---- The sign-in subcommand ----

namespace {

// `tolvenmarkfs signin ...` with a private data directory, answering the address it prints with
// what the fake's sign-in page redirects to (or the given text).
struct SignIn {
    // Stays -1 if the tool could not be started or was ended by a signal; otherwise it is the exit
    // code.
    int status = -1;
    std::string output, errors;
};

// Starts the tool with pipes on its three standard streams, reads its output up to the address,
// passes that to the callback, writes the callback's reply to the tool's input and then collects
// the rest. If the tool ends without printing an address, the callback is still called, with an
// empty string.
SignIn signIn(const std::string& dataHome, std::vector<std::string> arguments,
              std::function<std::string(const std::string& url)> answer) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    std::vector<std::string> args = {TOLVENMARKFS_TOOL, "signin"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here on. The list
    // ends with a null pointer, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built from nothing, so the user's real data directory and settings cannot
    // leak into the test.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + dataHome, "HOME=" + dataHome, "PATH=/usr/bin:/bin",
                                    "TOLVENMARK_GOOGLE_BASE_URL=" + fake().baseURL(), "ASAN_OPTIONS=detect_leaks=0"};
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        // Only the variables that lead to the session bus and its runtime directory are taken
        // over; the tool needs the bus to reach the Secret Service.
        for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="})
            if (entry.rfind(keep, 0) == 0) env.push_back(entry);
    }
    // Collected only after env is complete, because push_back may move the strings and leave
    // earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child has to drop the parent's ends. With its own copy of the write end of its input
    // still open, it would never see the end of that input.
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends for the same reason: the read loops below end only when no
    // write end is open any more.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    SignIn result;
    if (spawned != 0) return result;
    // The address is the line that starts with the fake's base URL.
    std::string url;
    char c;
    std::string line;
    // Reading a byte at a time stops exactly at the end of the address line. The loop also ends
    // when the tool closes its output without having printed one.
    while (url.empty() && read(out[0], &c, 1) == 1) {
        result.output += c;
        if (c != '\n') {
            line += c;
            continue;
        }
        // rfind with position 0 looks only at the start of the line, so this is a prefix test.
        // Other lines stay in the output and are dropped here.
        if (line.rfind(fake().baseURL(), 0) == 0) url = line;
        line.clear();
    }
    std::string reply = answer(url) + "\n";
    (void)!write(in[1], reply.data(), reply.size());
    // Closing the pipe gives the tool an end of input, so it cannot hang waiting for more than one
    // line.
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, std::size_t(n));
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.errors.append(buffer, std::size_t(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code and is reported as -1, which no test takes for an
    // ordinary failure.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

TEST(GoogleSignIn, AddsTheAccountWithItsRefreshTokenInTheKeychain) {
    // Only the keyring is needed here, as nothing is mounted; environmentMissing() would also
    // demand FUSE.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no Secret Service session";
    containertests::TempDir home;
    auto signedIn = signIn(home.path(), {"google", "--client-id", FakeGoogleDrive::clientID},
                           [](const std::string& url) { return fake().approve(url); });
    ASSERT_EQ(signedIn.status, 0) << signedIn.errors;
    EXPECT_NE(signedIn.errors.find("warning: TOLVENMARK_GOOGLE_BASE_URL"), std::string::npos);
    // The id follows the last line that ends in a colon. rfind points at that colon, and adding 2
    // steps over it and the line break.
    std::string id = signedIn.output.substr(signedIn.output.rfind(":\n") + 2);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    auto uuid = CloudCore::UUID::parse(id);
    ASSERT_TRUE(uuid) << signedIn.output;

    // Opens the store the tool has just written, below the private data directory, so the account
    // is read back through the ordinary interface.
    TolvenmarkSFTP::AccountStore store(home.path() / CloudCore::SharedContainer::appGroupID);
    auto account = store.account(*uuid);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->kind, TolvenmarkSFTP::SFTPAccount::Kind::googleDrive);
    EXPECT_EQ(account->oauthClientID, FakeGoogleDrive::clientID);
    EXPECT_FALSE(account->vaultFolderID);
    auto token = store.credentials(*account).refreshToken;
    ASSERT_TRUE(token);
    EXPECT_EQ(token->rfind("1//fake-refresh-", 0), 0u);
    // No secret may appear on the terminal or in the accounts file. The refresh token is reachable
    // only through the store's credentials.
    for (const auto& secret : fake().issuedSecrets()) {
        EXPECT_EQ(signedIn.output.find(secret), std::string::npos);
        EXPECT_EQ(signedIn.errors.find(secret), std::string::npos);
        EXPECT_EQ(readText(store.fileURL()).find(secret), std::string::npos);
    }
    // Removed so that the check near the end can demand an empty store after the two failed
    // sign-ins.
    store.remove(*uuid);

    // A sign-in that did not grant the Drive scope adds nothing.
    fake().setGrantedScope("openid email");
    auto limited = signIn(home.path(), {"google", "--client-id", FakeGoogleDrive::clientID},
                          [](const std::string& url) { return fake().approve(url); });
    // The granted scope is set on the one fake of the process, so it is put back at once for later
    // tests.
    fake().setGrantedScope(std::nullopt);
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.errors.find("did not grant access"), std::string::npos) << limited.errors;
    // The answer ignores the address and returns the redirect of a user who said no.
    auto denied = signIn(home.path(), {"google", "--client-id", FakeGoogleDrive::clientID},
                         [](const std::string&) { return "com.googleusercontent.apps.123456-fake:/oauth2redirect?error=access_denied"; });
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.errors.find("Access was not granted."), std::string::npos) << denied.errors;
    EXPECT_TRUE(store.accounts().empty());
    // Without a client id the command line itself is wrong, which gives exit code 2 in place of
    // the 1 for a failed sign-in.
    EXPECT_EQ(signIn(home.path(), {"google"}, [](const std::string&) { return ""; }).status, 2);
}

// ---- A vault folder on Drive ----

namespace {

// What a vault folder on the fake holds, read with the vault key: each file's plaintext and each
// folder by plain path, and every item that is neither vault.json nor an encrypted name (with, for
// a file, contents of the encrypted format) under that key.
struct VaultOnDrive {
    // Keys start with a slash, as in "/docs/one moved", because the path of the vault's top folder
    // is the empty string.
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    std::vector<std::string> foreign;
    bool hasConfig = false;
};

// Calls itself for each subfolder with the plain path so far and adds everything to one result.
// The call for the top folder passes an empty path.
void readVaultFolder(const std::string& folderID, const std::string& plainFolder, const TolvenmarkVault::VaultKey& key,
                     VaultOnDrive& into) {
    namespace VaultFormat = TolvenmarkVault::VaultFormat;
    for (const auto& item : fake().children(folderID)) {
        // The configuration file keeps its plain name only at the top. One of that name further
        // down is put through decryption like any other item.
        if (plainFolder.empty() && item.name == "vault.json" && !item.isFolder()) {
            into.hasConfig = true;
            continue;
        }
        // A name that does not decrypt under this key is recorded as foreign. If the item is a
        // folder, it is not searched either.
        auto name = TolvenmarkVault::VaultNames::decrypt(item.name, key);
        if (!name) {
            into.foreign.push_back(plainFolder + "/" + item.name + " (name)");
            continue;
        }
        const std::string plainPath = plainFolder + "/" + *name;
        if (item.isFolder()) {
            into.folders.insert(plainPath);
            readVaultFolder(item.id, plainPath, key, into);
            continue;
        }
        const CloudCore::Bytes stored = CloudCore::bytesFrom(item.content);
        // The plaintext size is worked out from the stored length alone; there is no value for a
        // length the format cannot produce.
        auto size = VaultFormat::plainSize(static_cast<std::int64_t>(stored.size()));
        if (item.content.rfind("TKV1", 0) != 0 || !size) {
            into.foreign.push_back(plainPath + " (contents)");
            continue;
        }
        // The header is left out of the data, and decryption starts at segment 0 with the nonce
        // found in the stored bytes.
        auto plain = VaultFormat::decryptSegments(CloudCore::Bytes(stored.begin() + VaultFormat::headerSize, stored.end()),
                                                  0, *size, VaultFormat::fileNonce(stored), key);
        into.files[plainPath] = std::string(plain.begin(), plain.end());
    }
}

}  // namespace

TEST(GoogleVault, AVaultFolderOnDriveIsMadeUnlockedAndRoundTripsThroughTheMount) {
    if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
    // This test does not use the fixture, so it clears what earlier tests have set on the fake
    // itself.
    fake().clearFaults();
    fake().setLatency(0ms);
    auto account = TolvenmarkSFTP::SFTPAccount::googleDrive(CloudCore::UUID::random(), "Google Vault Test",
                                                            std::string("someone@example.com"),
                                                            FakeGoogleDrive::clientID, false);
    TolvenmarkSFTP::SFTPCredentials credentials;
    credentials.refreshToken = fake().issueRefreshToken();
    // Built without mounting, since the account to be mounted is the vault's, which does not exist
    // until the tool has created it.
    MountedDrive drive(account, credentials, {"TOLVENMARK_GOOGLE_BASE_URL=" + fake().baseURL()},
                       MountedDrive::Deferred{});

    // `vault create` makes the folder on Drive and an account that names it by its Drive id.
    const std::string folderName = "vault-" + CloudCore::UUID::random().uuidString();
    const std::string password = "a vault on Drive";
    std::string out, err;
    // The password goes in twice, once to set it and once to confirm it.
    ASSERT_EQ(drive.runTool({"vault", "create", drive.accountID().uuidString(), folderName},
                            password + "\n" + password + "\n", &out, &err),
              0)
        << err;
    const std::string marker = "Vault account: ";
    ASSERT_NE(out.find(marker), std::string::npos) << out;
    // 36 is the length of a UUID in text form.
    auto vaultID = CloudCore::UUID::parse(out.substr(out.find(marker) + marker.size(), 36));
    ASSERT_TRUE(vaultID) << out;
    auto folder = fake().find("/" + folderName);
    ASSERT_TRUE(folder && folder->isFolder());
    TolvenmarkSFTP::AccountStore store(drive.container());
    auto vaultAccount = store.account(*vaultID);
    ASSERT_TRUE(vaultAccount);
    EXPECT_EQ(vaultAccount->kind, TolvenmarkSFTP::SFTPAccount::Kind::googleDrive);
    EXPECT_EQ(vaultAccount->vaultFolderID, folder->id);
    // Reads the store again on every call, so it sees what the tool has written since. It gives no
    // value when there is no key.
    auto storedKey = [&]() -> std::optional<CloudCore::Bytes> {
        auto text = store.credentials(*vaultAccount).vaultKey;
        return text ? CloudCore::base64Decode(*text) : std::nullopt;
    };
    const auto key = storedKey();
    ASSERT_TRUE(key && key->size() == 32);

    // Without its key the vault does not mount; unlocking with the password stores the same key.
    auto locked = store.credentials(*vaultAccount);
    // Only the key is taken out; the refresh token stays, so the mount fails over the lock and not
    // over the sign-in.
    locked.vaultKey.reset();
    store.saveCredentials(locked, *vaultAccount);
    EXPECT_FALSE(drive.mount(*vaultID));
    EXPECT_NE(drive.log().find("This vault is locked on this Mac. Open it in Tolvenmark to unlock it."),
              std::string::npos)
        << drive.log();
    EXPECT_EQ(drive.runTool({"vault", "unlock", vaultID->uuidString()}, "wrong\n", &out, &err), 1);
    EXPECT_NE(err.find("doesn't unlock this vault"), std::string::npos) << err;
    // A wrong password must not leave any key behind, not even one that fails later.
    EXPECT_FALSE(storedKey());
    ASSERT_EQ(drive.runTool({"vault", "unlock", vaultID->uuidString()}, password + "\n", &out, &err), 0) << err;
    // The key has to be the one from creation. A new one could not read what was already encrypted
    // with the old.
    EXPECT_EQ(storedKey(), key);

    // FUSE can be present while mounting is still forbidden, as in some containers. Only that case
    // is a skip; any other refusal is a failure.
    if (!drive.mount(*vaultID)) {
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())
            GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
        FAIL() << "the mount command did not mount: " << drive.log();
    }

    // The two layers stage apart: the vault's plaintext copies and the drive's ciphertext copies.
    EXPECT_TRUE(std::filesystem::is_directory(drive.stagingDirectory() + "/vault"));
    EXPECT_TRUE(std::filesystem::is_directory(drive.stagingDirectory() + "/drive"));

    // Files of every size in, renamed within and across folders, one removed.
    std::map<std::string, std::string> expected = {
        {"/empty", ""}, {"/one", "1"}, {"/segment-and-one.bin", randomText(65537, 11)},
        {"/large.bin", randomText((6 << 20) + 3, 12)}};
    // The keys carry the leading slash of readVaultFolder()'s paths, while drive.path() wants a
    // relative name, so the first character is cut off.
    for (const auto& [name, content] : expected) ASSERT_EQ(writeThrough(drive.path(name.substr(1)), content), 0) << name;
    ASSERT_EQ(writeThrough(drive.path("gone.txt"), "removed"), 0);
    for (const auto& [name, content] : expected) EXPECT_TRUE(readText(drive.path(name.substr(1))) == content) << name;
    ASSERT_EQ(mkdir(drive.path("docs").c_str(), 0755), 0);
    ASSERT_EQ(rename(drive.path("one").c_str(), drive.path("docs/one moved").c_str()), 0);
    ASSERT_EQ(rename(drive.path("segment-and-one.bin").c_str(), drive.path("renamed.bin").c_str()), 0);
    ASSERT_EQ(unlink(drive.path("gone.txt").c_str()), 0);
    // The table follows the moves made above: the content is copied to the new name first, and the
    // old entries are erased afterwards.
    expected["/docs/one moved"] = expected["/one"];
    expected["/renamed.bin"] = expected["/segment-and-one.bin"];
    expected.erase("/one");
    expected.erase("/segment-and-one.bin");

    // Drive holds vault.json and, under encrypted names, exactly these files in the encrypted format.
    VaultOnDrive onDrive;
    readVaultFolder(folder->id, "", TolvenmarkVault::VaultKey(*key), onDrive);
    EXPECT_TRUE(onDrive.hasConfig);
    // An entry here would be a name or content that reached Drive without the vault's encryption.
    EXPECT_EQ(onDrive.foreign, std::vector<std::string>{});
    EXPECT_EQ(onDrive.folders, std::set<std::string>{"/docs"});
    // Has to be checked as well as the contents: operator[] below creates an empty string for a
    // missing file, and for "/empty" that would pass as a match.
    EXPECT_EQ(onDrive.files.size(), expected.size());
    for (const auto& [name, content] : expected) EXPECT_TRUE(onDrive.files[name] == content) << name;

    // A new mount reads everything back.
    ASSERT_TRUE(drive.remount()) << drive.log();
    // The empty path is the root of the mount. vault.json lies in the same folder on Drive but
    // must not be listed.
    EXPECT_EQ(names(drive.path("")), (std::set<std::string>{"empty", "large.bin", "renamed.bin", "docs"}));
    for (const auto& [name, content] : expected) EXPECT_TRUE(readText(drive.path(name.substr(1))) == content) << name;
    // The fixture's TearDown makes this check for its tests; here it has to be made by hand.
    for (const auto& secret : fake().issuedSecrets()) ASSERT_EQ(drive.log().find(secret), std::string::npos);
}
