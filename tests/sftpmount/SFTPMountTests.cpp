// SFTP drives end to end: the mount command serves a real FUSE mount of a private loopback
// OpenSSH server, and every change made through the mount is checked on the server's side.
// One server for the whole process; each suite shares one mount among its tests. The suites run
// in the order of this file: the last one replaces the server's host key.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Bytes.h"
#include "core/accounts/AccountStore.h"
#include "tests/fs/FUSEMount.h"
#include "tests/sftp/SFTPTestSupport.h"
#include "tests/sftpmount/SFTPMountedDrive.h"

using namespace std::chrono_literals;
using CloudCore::Bytes;
using CloudCore::MountStatus;
using SFTPMountTest::runProgram;
using SFTPMountTest::randomBytes;
using SFTPMountTest::readBytes;
using SFTPMountTest::SFTPMountedDrive;

namespace {

// ---- Small file helpers (server side and mount side alike: both are paths) ----

std::string readText(const std::string& path) {
    // The bytes become the string one for one, so embedded zeros and bytes that are not UTF-8
    // survive, and comparing the result with a literal is a plain byte comparison.
    Bytes bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Rewrites the path in place: an existing file is cut to nothing and filled again, not replaced by
// a new one. Tests that need a new file at the same path must remove it or rename over it
// themselves. Through the mount, one call exercises create or truncate, write, close and chmod.
void writeBytes(const std::string& path, const Bytes& bytes, mode_t mode = 0644) {
    {
        // The inner scope closes the stream, and so flushes it, before the chmod. Callers can then
        // compare the file as soon as the function returns, and a mode without write permission
        // cannot get in the way of the writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The stream creates files with whatever the process's umask leaves, so the mode is set
    // explicitly; tests that compare permission bits depend on it.
    chmod(path.c_str(), mode);
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    writeBytes(path, Bytes(text.begin(), text.end()), mode);
}


// Lower-case hex of the SHA-256 digest, 64 characters. Comparing digests for the multi-mebibyte
// files means that a failed expectation prints two short strings, not megabytes of bytes.
std::string sha256(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero. The "%02x" keeps the leading zero, so byte 0x0a
    // adds "0a" and the text has a fixed length.
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Uses lstat, so a link counts as present even when its target is gone. A lookup that fails for
// whatever reason reads as absent, so use readThrough where the errno matters.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Returns the names without "." and "..", sorted by the set. An empty result may mean an empty
// folder or a failure; pass error to tell them apart. It receives the errno of opendir or of the
// failing readdir, and 0 after a complete listing.
std::set<std::string> directoryNames(const std::string& path, int* error = nullptr) {
    std::set<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        if (error) *error = errno;
        return names;
    }
    // readdir returns null both at the end and on an error, and only errno tells which. It is
    // cleared before the first call and again after each entry, because the work done in the loop
    // body may have set it.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
        errno = 0;
    }
    // Read before closedir, which may overwrite errno.
    if (error) *error = errno;
    closedir(dir);
    return names;
}

// Reads a whole file with open/read; the errno of the first failing call, 0 on success.
int readThrough(const std::string& path, std::string* contents) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // Saved before close, which could replace the errno that the caller compares.
            int error = errno;
            close(fd);
            return error;
        }
        if (got == 0) break;
        text.append(buffer, std::size_t(got));
    }
    close(fd);
    // Assigned only after the whole file was read. After a failure the caller's string still holds
    // what it held before, so check the returned errno before looking at the contents.
    if (contents) *contents = text;
    return 0;
}

// Number and message together, as in "2 (No such file or directory)" for ENOENT on Linux, so a
// failure can be matched with the constant in the expectation.
std::string errnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// A local scratch folder for the test's own files (never on the mount).
class ScratchFolder {
public:
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array and not a
    // string literal. When it fails, path_ stays empty and the destructor has nothing to remove.
    ScratchFolder() {
        char pattern[] = "/tmp/tolvenmark-sftpmount-local-XXXXXX";
        char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~ScratchFolder() {
        // The error_code overload reports a failed removal through its argument; an exception
        // leaving the destructor would end the whole test process.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ---- The environment every test needs ----

std::optional<std::string> environmentMissing() {
    // Gives the reason to skip, or nullopt when the tests can run. The FUSE check comes first, so
    // its reason is the one shown when both conditions are unmet.
    if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) return "FUSE is not usable here (" + *reason + ")";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::string("no Secret Service session (run under tests/support/with-keyring.sh)");
    return std::nullopt;
}

// A suite's shared drive over its own folder of the server's data directory.
class DriveSuite : public ::testing::Test {
protected:
    // Mounts the suite's drive on first use; skips or fails the test when that cannot be done.
    void mountSuiteDrive(std::unique_ptr<SFTPMountedDrive>& slot, const std::string& folder, bool readOnly) {
        // Skipping returns from this function only, but googletest also leaves out the test body
        // when SetUp has skipped or failed fatally. The SetUp methods that call this do nothing
        // afterwards, so drive_ is not used while null.
        if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
        REQUIRE_SSHD(server);
        // googletest builds a new fixture object for each test, so server_, remote_ and drive_
        // start out unset every time. They are filled in before the early return for a drive that
        // an earlier test of the suite mounted.
        server_ = server;
        remote_ = server->dataDirectory() + "/" + folder;
        std::filesystem::create_directories(remote_);
        if (slot) {
            drive_ = slot.get();
            return;
        }
        // The drive logs in with the private half of a key that the server has been told to
        // accept.
        std::string key = SFTPTest::authorizedKey(*server, "ed25519").privateKey;
        auto drive = std::make_unique<SFTPMountedDrive>(server->port(), remote_, key, readOnly);
        // Until the mount is up, the drive belongs to the local pointer only. If it never comes
        // up, the slot stays empty and the next test of the suite tries again. A machine that
        // refuses FUSE mounts leads to a skip; anything else is a failure shown with the mount's
        // log.
        if (!drive->waitUntilMounted()) {
            if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())
                GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
            FAIL() << "the mount command did not mount: " << drive->log();
        }
        slot = std::move(drive);
        drive_ = slot.get();
    }

    // A fresh folder on the server for one test (made before the mount ever looks at it).
    std::string serverFolder(const std::string& name) {
        // Whatever an earlier run left under this name is removed first. The work is done on the
        // server's path, not through the mount. Tests of one suite use different folder names,
        // because the shared drive may remember listings and attributes from the tests before.
        std::string path = remote_ + "/" + name;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }

    // Neither pointer is owned by the fixture: the server serves the whole process, and the drive
    // belongs to the suite's static slot. remote_ is the server-side folder that the mount shows
    // as its root, so remote_ + "/x" and drive_->path("x") name the same file from the two sides.
    TolvenmarkTest::SSHDServer* server_ = nullptr;
    SFTPMountedDrive* drive_ = nullptr;
    std::string remote_;
};

// ==== Everyday operations on a writable drive ====

class SFTPMountEveryday : public DriveSuite {
protected:
    // A static slot would otherwise live until the process exits. Resetting it after the last test
    // ends this suite's drive before the next suite mounts its own.
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "everyday", false); }
    // Static because fixture objects do not outlive their test; this is what lets the tests of the
    // suite share one mount. mountSuiteDrive fills it on first use.
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountEveryday::drive;

TEST_F(SFTPMountEveryday, ListsStatsAndReadsWhatTheServerHolds) {
    std::string remote = serverFolder("browse");
    writeText(remote + "/notes.txt", "alpha\nbeta\n", 0640);
    writeBytes(remote + "/tool.bin", randomBytes(10000, 1), 0755);
    std::filesystem::create_directories(remote + "/inner");
    // Set explicitly, since create_directories is subject to the umask and the loop below compares
    // exact modes.
    chmod((remote + "/inner").c_str(), 0750);
    writeText(remote + "/inner/deep.txt", "deep\n");
    // Set after the contents were written, as a later write would move the modification time
    // again. A time far in the past also shows up a mount that reports the current time instead of
    // the server's.
    struct timespec times[2] = {{1577934245, 0}, {1577934245, 0}};  // 2020-01-02 03:04:05 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, (remote + "/notes.txt").c_str(), times, 0), 0);

    std::string mp = drive_->path("browse");
    int error = 0;
    EXPECT_EQ(directoryNames(mp, &error), (std::set<std::string>{"inner", "notes.txt", "tool.bin"}));
    EXPECT_EQ(error, 0) << errnoText(error);
    EXPECT_EQ(directoryNames(mp + "/inner"), std::set<std::string>{"deep.txt"});
    std::string lsErrors;
    EXPECT_EQ(runProgram({"ls", "-laR", mp}, &lsErrors), 0) << lsErrors;

    for (const char* name : {"notes.txt", "tool.bin", "inner", "inner/deep.txt"}) {
        SCOPED_TRACE(name);
        struct stat onServer {}, onMount {};
        ASSERT_EQ(stat((remote + "/" + name).c_str(), &onServer), 0);
        ASSERT_EQ(stat((mp + "/" + name).c_str(), &onMount), 0) << errnoText(errno);
        EXPECT_EQ(onMount.st_mode, onServer.st_mode);
        // The size of a folder is up to the file system holding it, so only regular files have
        // comparable sizes.
        if (S_ISREG(onServer.st_mode)) {
            EXPECT_EQ(onMount.st_size, onServer.st_size);
        }
        // Only whole seconds are compared: SFTP version 3 carries no fractions, while the files
        // not given a fixed time have one on the server.
        EXPECT_EQ(onMount.st_mtim.tv_sec, onServer.st_mtim.tv_sec);
    }
    EXPECT_EQ(readText(mp + "/notes.txt"), "alpha\nbeta\n");
    // The same size and seed produce the same bytes again, so the expected contents need not be
    // kept.
    EXPECT_EQ(readBytes(mp + "/tool.bin"), randomBytes(10000, 1));
    EXPECT_EQ(readText(mp + "/inner/deep.txt"), "deep\n");
    std::string missing;
    EXPECT_EQ(readThrough(mp + "/absent.txt", &missing), ENOENT);
    // A successful read leaves the drive reported as connected.
    auto status = drive_->waitForStatus(MountStatus::State::connected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, MountStatus::State::connected);
}

TEST_F(SFTPMountEveryday, CopiesMultiMebibyteFilesBothWays) {
    std::string remote = serverFolder("copy");
    ScratchFolder local;
    // The odd remainders, 123 bytes here and 7 for the incoming file, keep the sizes off block
    // boundaries, so the transfers end in a partial block. Different seeds make a mix-up of the
    // two files visible.
    Bytes outgoing = randomBytes(6 * 1024 * 1024 + 123, 2);
    writeBytes(local.path("outgoing.bin"), outgoing);
    Bytes incoming = randomBytes(5 * 1024 * 1024 + 7, 3);
    writeBytes(remote + "/incoming.bin", incoming);

    std::string errors;
    ASSERT_EQ(runProgram({"cp", local.path("outgoing.bin"), drive_->path("copy/outgoing.bin")}, &errors), 0) << errors;
    // Checked in the server's folder first and then through the mount: the first shows that the
    // upload arrived, the second that the mount also serves it back correctly.
    EXPECT_EQ(sha256(readBytes(remote + "/outgoing.bin")), sha256(outgoing));
    EXPECT_EQ(sha256(readBytes(drive_->path("copy/outgoing.bin"))), sha256(outgoing));

    ASSERT_EQ(runProgram({"cp", drive_->path("copy/incoming.bin"), local.path("incoming.bin")}, &errors), 0) << errors;
    EXPECT_EQ(sha256(readBytes(local.path("incoming.bin"))), sha256(incoming));

    // A copy within the drive.
    ASSERT_EQ(runProgram({"cp", drive_->path("copy/incoming.bin"), drive_->path("copy/again.bin")}, &errors), 0) << errors;
    EXPECT_EQ(sha256(readBytes(remote + "/again.bin")), sha256(incoming));
    struct stat st {};
    ASSERT_EQ(stat(drive_->path("copy/again.bin").c_str(), &st), 0);
    EXPECT_EQ(std::size_t(st.st_size), incoming.size());
}

TEST_F(SFTPMountEveryday, ParallelWritersAndReadersKeepEveryByte) {
    std::string remote = serverFolder("parallel");
    constexpr int count = 6;
    // Sizes and seeds both vary with i, so contents delivered under a neighbour's name cannot
    // pass. Written files use seeds from 200 and served ones from 100, which keeps the two groups
    // apart too.
    for (int i = 0; i < count; i++) writeBytes(remote + "/served-" + std::to_string(i), randomBytes(1024 * 1024 + i, 100 + i));
    std::string mp = drive_->path("parallel");
    ASSERT_EQ(directoryNames(mp).size(), std::size_t(count));
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts: writers use 0 to 5 and readers 6 to 11.
    // No two threads touch the same string, so no lock is needed, and the results are checked
    // after the joins.
    std::vector<std::string> failures(2 * count);
    for (int i = 0; i < count; i++) {
        threads.emplace_back([&, i] {
            std::string name = mp + "/written-" + std::to_string(i);
            Bytes bytes = randomBytes(1536 * 1024 + i, 200 + i);
            int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0) {
                failures[i] = "open " + errnoText(errno);
                return;
            }
            // Written in uneven pieces, as programs do.
            std::size_t done = 0, piece = 70001;
            while (done < bytes.size()) {
                // For i = 0 the file has 1572864 bytes: 22 pieces of 70001 make 1540022, and the
                // last piece is the remaining 32842. The piece size is no multiple of a page, so
                // most writes begin and end inside one.
                std::size_t n = std::min(piece, bytes.size() - done);
                if (write(fd, bytes.data() + done, n) != ssize_t(n)) {
                    failures[i] = "write " + errnoText(errno);
                    break;
                }
                done += n;
            }
            // The result of close counts, because a FUSE file system can report there that
            // flushing earlier writes failed.
            if (close(fd) != 0) failures[i] = "close " + errnoText(errno);
        });
        threads.emplace_back([&, i] {
            std::string contents;
            int error = readThrough(mp + "/served-" + std::to_string(i), &contents);
            Bytes expected = randomBytes(1024 * 1024 + i, 100 + i);
            if (error != 0) {
                failures[count + i] = "read " + errnoText(error);
            } else if (contents != std::string(expected.begin(), expected.end())) {
                failures[count + i] = "read other bytes than the server holds";
            }
        });
    }
    // The lambdas capture this function's locals by reference, so all threads must be joined
    // before anything is checked or the function returns.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2 * count; i++) EXPECT_EQ(failures[i], "") << i;
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(sha256(readBytes(remote + "/written-" + std::to_string(i))), sha256(randomBytes(1536 * 1024 + i, 200 + i)))
            << i;
    }
}

TEST_F(SFTPMountEveryday, WritesThroughASharedMappingReachTheServer) {
    std::string remote = serverFolder("mmap");
    // 12388 bytes: three full pages and 100 bytes of a fourth, so the mapping ends in a partly
    // filled page.
    Bytes original = randomBytes(3 * 4096 + 100, 7);
    writeBytes(remote + "/mapped.bin", original);
    std::string mp = drive_->path("mmap/mapped.bin");
    int fd = open(mp.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errnoText(errno);
    void* map = mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The errno is kept before close can change it, and the descriptor is closed by hand because
    // FAIL returns at once.
    if (map == MAP_FAILED) {
        int error = errno;
        close(fd);
        FAIL() << "mmap: " << errnoText(error);
    }
    auto* bytes = static_cast<unsigned char*>(map);
    EXPECT_EQ(Bytes(bytes, bytes + original.size()), original);
    // Changes bytes 4106 to 4125, inside the second page only. The expected contents below differ
    // from the original in just these 20 bytes, so damage to neighbouring pages or a changed file
    // length fails the comparison.
    std::memset(bytes + 4096 + 10, 'M', 20);
    // MS_SYNC returns only once the changed page has been written back. Without it the kernel
    // could write the page later, and the check on the server's side would race with it.
    EXPECT_EQ(msync(map, original.size(), MS_SYNC), 0) << errnoText(errno);
    munmap(map, original.size());
    EXPECT_EQ(close(fd), 0) << errnoText(errno);
    Bytes expected = original;
    std::fill(expected.begin() + 4096 + 10, expected.begin() + 4096 + 30, 'M');
    EXPECT_EQ(readBytes(remote + "/mapped.bin"), expected);
}

TEST_F(SFTPMountEveryday, OpeningWithTruncationEmptiesTheFile) {
    std::string remote = serverFolder("otrunc");
    // 28 bytes against the 6 of the replacement. If the truncation were lost, the file would stay
    // 28 bytes long and read "short" followed by the old text from its seventh byte on.
    writeText(remote + "/shell.txt", "a much longer original text\n");
    writeText(remote + "/copied.txt", "a much longer original text\n");
    ScratchFolder local;
    writeText(local.path("short.txt"), "short\n");
    std::string mp = drive_->path("otrunc");
    // Reading first gives the mount the old contents and size to remember, so the open below has
    // to get rid of remembered data as well.
    ASSERT_EQ(readText(mp + "/shell.txt"), "a much longer original text\n");

    // What a shell's ">" does: open(O_WRONLY | O_CREAT | O_TRUNC), then write.
    int fd = open((mp + "/shell.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << errnoText(errno);
    // Looked at between open and write: the size must already be 0 here. After the write it would
    // be 6, and a truncation that came late could not be noticed.
    struct stat opened {};
    ASSERT_EQ(fstat(fd, &opened), 0);
    ASSERT_EQ(write(fd, "short\n", 6), 6);
    ASSERT_EQ(close(fd), 0) << errnoText(errno);
    // cp onto an existing, longer file opens it the same way.
    std::string errors;
    ASSERT_EQ(runProgram({"cp", local.path("short.txt"), mp + "/copied.txt"}, &errors), 0) << errors;

    std::string shellOnServer = readText(remote + "/shell.txt");
    std::string copiedOnServer = readText(remote + "/copied.txt");
    EXPECT_EQ(opened.st_size, 0);
    EXPECT_EQ(shellOnServer, "short\n");
    EXPECT_EQ(readText(mp + "/shell.txt"), "short\n");
    EXPECT_EQ(copiedOnServer, "short\n");
    EXPECT_EQ(readText(mp + "/copied.txt"), "short\n");
}

TEST_F(SFTPMountEveryday, AppendsAndKeepsNamesAsGiven) {
    std::string remote = serverFolder("write");
    writeText(remote + "/log.txt", "line 1\n");
    std::string mp = drive_->path("write");

    // Appending, twice, through separate opens.
    for (const char* line : {"line 2\n", "line 3\n"}) {
        // The second open must find the end that the first append left: the file starts with 7
        // bytes, so the lines land at offsets 7 and 14. A stale size would make the third line
        // overwrite the second.
        int fd = open((mp + "/log.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0) << errnoText(errno);
        ASSERT_EQ(write(fd, line, std::strlen(line)), ssize_t(std::strlen(line)));
        ASSERT_EQ(close(fd), 0) << errnoText(errno);
    }
    EXPECT_EQ(readText(remote + "/log.txt"), "line 1\nline 2\nline 3\n");

    // Names with spaces, quotes and non-ASCII letters reach the server byte for byte.
    const std::vector<std::string> names = {"with space.txt", "it's \"quoted\".txt", "Gr\xc3\xbc\xc3\x9f" "e caf\xc3\xa9.txt",
                                            "\xe6\x97\xa5\xe6\x9c\xac.txt", "-leading-dash"};
    // Each file holds its own name as its contents, so the checks below also catch two names being
    // exchanged on the way.
    for (const auto& name : names) writeText(mp + "/" + name, name);
    std::set<std::string> onServer;
    for (auto& entry : std::filesystem::directory_iterator(remote)) onServer.insert(entry.path().filename());
    std::set<std::string> expected(names.begin(), names.end());
    expected.insert("log.txt");
    EXPECT_EQ(onServer, expected);
    for (const auto& name : names) EXPECT_EQ(readText(remote + "/" + name), name) << name;
    EXPECT_EQ(directoryNames(mp), expected);

    // An empty file is a file on the server too.
    int fd = open((mp + "/empty").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << errnoText(errno);
    ASSERT_EQ(close(fd), 0);
    // Creating without writing must still reach the server. Mode 0600 has no group or other bits,
    // so a usual umask removes nothing and the exact mode can be compared.
    struct stat st {};
    ASSERT_EQ(stat((remote + "/empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SFTPMountEveryday, NamesThatDifferOnlyInNormalisationAreTwoFiles) {
    std::string remote = serverFolder("normalisation");
    const std::string composed = "caf\xc3\xa9";     // é as one code point
    const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
    writeText(remote + "/" + composed, "composed bytes");
    writeText(remote + "/" + decomposed, "decomposed, longer bytes");
    std::filesystem::create_directories(remote + "/" + composed + ".d");
    std::filesystem::create_directories(remote + "/" + decomposed + ".d");
    writeText(remote + "/" + composed + ".d/inside", "in the composed folder");
    writeText(remote + "/" + decomposed + ".d/inside", "in the decomposed folder");
    std::string mp = drive_->path("normalisation");

    EXPECT_EQ(directoryNames(mp),
              (std::set<std::string>{composed, decomposed, composed + ".d", decomposed + ".d"}));
    // Two files and two folders must give four different inode numbers. A mount that treated the
    // two spellings as one name would show fewer, even if the listing above still had all four.
    std::set<ino_t> inodes;
    DIR* dir = opendir(mp.c_str());
    ASSERT_TRUE(dir) << errnoText(errno);
    while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") inodes.insert(entry->d_ino);
    }
    closedir(dir);
    EXPECT_EQ(inodes.size(), 4u) << "every entry has its own inode";
    struct stat c {}, d {};
    ASSERT_EQ(stat((mp + "/" + composed).c_str(), &c), 0) << errnoText(errno);
    ASSERT_EQ(stat((mp + "/" + decomposed).c_str(), &d), 0) << errnoText(errno);
    EXPECT_NE(c.st_ino, d.st_ino);
    // The two contents have different lengths, 14 and 24 bytes, so the size alone shows which of
    // the files a name led to.
    EXPECT_EQ(c.st_size, 14);
    EXPECT_EQ(d.st_size, 24);
    std::string errors;
    for (int round = 0; round < 2; round++) {  // the second round reads from the cache
        EXPECT_EQ(readText(mp + "/" + composed), "composed bytes");
        EXPECT_EQ(readText(mp + "/" + decomposed), "decomposed, longer bytes");
        EXPECT_EQ(readText(mp + "/" + composed + ".d/inside"), "in the composed folder");
        EXPECT_EQ(readText(mp + "/" + decomposed + ".d/inside"), "in the decomposed folder");
    }

    // Writing one leaves the other alone; a moved folder keeps each child under its own bytes.
    writeText(mp + "/" + decomposed, "rewritten");
    EXPECT_EQ(readText(remote + "/" + decomposed), "rewritten");
    EXPECT_EQ(readText(remote + "/" + composed), "composed bytes");
    ASSERT_EQ(mkdir((mp + "/moved").c_str(), 0755), 0) << errnoText(errno);
    // Moving the folder changes the path of its child as well. The child is then read under the
    // new path on both sides, and the folder with the other spelling must still have its own.
    ASSERT_EQ(rename((mp + "/" + decomposed + ".d").c_str(), (mp + "/moved/" + decomposed + ".d").c_str()), 0)
        << errnoText(errno);
    EXPECT_EQ(readText(remote + "/moved/" + decomposed + ".d/inside"), "in the decomposed folder");
    EXPECT_EQ(readText(mp + "/moved/" + decomposed + ".d/inside"), "in the decomposed folder");
    EXPECT_EQ(readText(mp + "/" + composed + ".d/inside"), "in the composed folder");
}

TEST_F(SFTPMountEveryday, NamesThatAreNotUTF8AreServedAndNewOnesAreRefused) {
    std::string remote = serverFolder("latin1");
    const std::string latin1 = "caf\xe9.txt";  // é in ISO 8859-1: bytes a server may hold
    writeText(remote + "/" + latin1, "written by an older system");
    writeText(remote + "/old-\xe9t\xe9", "to be removed");
    std::string mp = drive_->path("latin1");

    // The byte 0xe9 followed by "." or "t" is not valid UTF-8. Such names must be listed
    // unchanged, since the same bytes are needed to open, remove or rename the file afterwards.
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{latin1, "old-\xe9t\xe9"}));
    EXPECT_EQ(readText(mp + "/" + latin1), "written by an older system");
    ASSERT_EQ(unlink((mp + "/old-\xe9t\xe9").c_str()), 0) << errnoText(errno);
    EXPECT_FALSE(std::filesystem::exists(remote + "/old-\xe9t\xe9"));
    ASSERT_EQ(rename((mp + "/" + latin1).c_str(), (mp + "/cafe.txt").c_str()), 0) << errnoText(errno);
    EXPECT_EQ(readText(remote + "/cafe.txt"), "written by an older system");

    // A new name must be text: creating or renaming to other bytes is refused and changes nothing.
    EXPECT_EQ(open((mp + "/new-\xff").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EILSEQ);
    // This very name was served a moment ago, but only because the server already had it. As the
    // target of a rename it counts as a new name and is refused with EILSEQ.
    EXPECT_EQ(rename((mp + "/cafe.txt").c_str(), (mp + "/" + latin1).c_str()), -1);
    EXPECT_EQ(errno, EILSEQ);
    // Both sides are listed: a refused create must leave no file on the server and no entry in
    // what the mount remembers.
    EXPECT_EQ(directoryNames(remote), std::set<std::string>{"cafe.txt"});
    EXPECT_EQ(directoryNames(mp), std::set<std::string>{"cafe.txt"});
}

TEST_F(SFTPMountEveryday, ServerLinksAreServedAsWhatTheyPointTo) {
    std::string remote = serverFolder("links");
    writeText(remote + "/target.txt", "reached through a link\n", 0640);
    std::filesystem::create_directories(remote + "/folder/inner");
    writeText(remote + "/folder/inner/deep.txt", "deep\n");
    ASSERT_EQ(chmod((remote + "/folder").c_str(), 0750), 0);
    // absolute-link leads back to this folder, so the folder's own mode is fixed here for the
    // permission table further down.
    ASSERT_EQ(chmod(remote.c_str(), 0750), 0);
    ASSERT_EQ(symlink("target.txt", (remote + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink(remote.c_str(), (remote + "/absolute-link").c_str()), 0);
    ASSERT_EQ(symlink("folder", (remote + "/folder-link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (remote + "/dangling-link").c_str()), 0);
    std::string mp = drive_->path("links");

    // Seen in a listing first, as a file manager would.
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"absolute-link", "dangling-link", "file-link", "folder",
                                                         "folder-link", "target.txt"}));
    // The entry types from readdir must already be those of the targets: a followed link is a
    // regular file or a folder, never DT_LNK. The dangling link, which has no target to ask about,
    // is expected as a regular file.
    std::map<std::string, unsigned char> types;
    DIR* dir = opendir(mp.c_str());
    ASSERT_TRUE(dir) << errnoText(errno);
    while (dirent* entry = readdir(dir)) types[entry->d_name] = entry->d_type;
    closedir(dir);
    EXPECT_EQ(types["file-link"], DT_REG);
    EXPECT_EQ(types["dangling-link"], DT_REG);
    EXPECT_EQ(types["folder-link"], DT_DIR);
    EXPECT_EQ(types["absolute-link"], DT_DIR);
    std::string listing;
    // Not recursive, unlike the listing test: absolute-link appears as a folder that contains
    // itself, and a recursive listing could go down through it again and again.
    EXPECT_EQ(runProgram({"ls", "-la", mp}, &listing), 0) << listing;

    struct stat st {};
    ASSERT_EQ(lstat((mp + "/file-link").c_str(), &st), 0) << errnoText(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    std::string contents;
    EXPECT_EQ(readThrough(mp + "/file-link", &contents), 0);
    EXPECT_EQ(contents, "reached through a link\n");
    ASSERT_EQ(lstat((mp + "/folder-link").c_str(), &st), 0) << errnoText(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(directoryNames(mp + "/folder-link"), std::set<std::string>{"inner"});
    EXPECT_EQ(readThrough(mp + "/folder-link/inner/deep.txt", &contents), 0);
    EXPECT_EQ(contents, "deep\n");
    // Goes through a link whose target is an absolute path on the server. The path is resolved on
    // the server's side; the mount shows only a folder.
    EXPECT_EQ(readThrough(mp + "/absolute-link/target.txt", &contents), 0);
    EXPECT_EQ(contents, "reached through a link\n");
    // A dangling link is a file that cannot be opened.
    ASSERT_EQ(lstat((mp + "/dangling-link").c_str(), &st), 0) << errnoText(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    int error = readThrough(mp + "/dangling-link", &contents);
    // The exact errno is left open, but the read has to fail, and not with the error that stands
    // for an unsupported operation.
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EOPNOTSUPP) << errnoText(error);
    char buffer[64];
    errno = 0;
    EXPECT_EQ(readlink((mp + "/file-link").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL) << "not a link on the mount: " << errnoText(errno);

    // A followed link has the permissions of what it points to, not its own 0777; a dangling link
    // keeps its own.
    const std::map<std::string, mode_t> permissions = {{"file-link", 0640}, {"target.txt", 0640}, {"folder-link", 0750},
                                                       {"absolute-link", 0750}, {"dangling-link", 0777}};
    for (const auto& [name, expected] : permissions) {
        ASSERT_EQ(lstat((mp + "/" + name).c_str(), &st), 0) << name << errnoText(errno);
        EXPECT_EQ(st.st_mode & 07777, expected) << name << " " << std::oct << st.st_mode;
    }
    // Looked up without a listing (the server's STAT of the link).
    ASSERT_EQ(symlink("target.txt", (remote + "/late-link").c_str()), 0);
    // The link was made after the folder had been listed, so the mount has no entry for it and
    // must look it up by itself. It must come to the same answer as the listing does for the other
    // links.
    ASSERT_EQ(lstat((mp + "/late-link").c_str(), &st), 0) << errnoText(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << st.st_mode;
    // The size is the target's 23 bytes, not 10, the length of the link's own text "target.txt".
    EXPECT_EQ(st.st_size, off_t(std::string("reached through a link\n").size()));

    // Links being followed, `rm -r` through a linked folder empties the folder it points to on the
    // server, then removes the link; the folder itself stays.
    std::string errors;
    EXPECT_EQ(runProgram({"rm", "-r", mp + "/folder-link"}, &errors), 0) << errors;
    // exists does not follow links, so this really checks the link itself and not the folder it
    // pointed to.
    EXPECT_FALSE(exists(remote + "/folder-link"));
    EXPECT_TRUE(std::filesystem::is_directory(remote + "/folder"));
    EXPECT_TRUE(std::filesystem::is_empty(remote + "/folder"));
}

TEST_F(SFTPMountEveryday, DdWithSeekRewritesPartOfAnExistingFile) {
    std::string remote = serverFolder("dd");
    ScratchFolder local;
    Bytes original = randomBytes(2 * 1024 * 1024, 4);
    writeBytes(remote + "/disk.img", original, 0600);
    Bytes patch(10000, 'x');
    writeBytes(local.path("patch"), patch);

    std::string errors;
    ASSERT_EQ(runProgram({"dd", "if=" + local.path("patch"), "of=" + drive_->path("dd/disk.img"), "bs=1000", "seek=300",
                          "conv=notrunc", "status=none"},
                         &errors),
              0)
        << errors;
    // With bs=1000 and seek=300 the write starts at byte 300000 and covers 10000 bytes. Everything
    // before and after must keep the original random bytes, and the size must not change.
    Bytes expected = original;
    std::copy(patch.begin(), patch.end(), expected.begin() + 300000);
    Bytes onServer = readBytes(remote + "/disk.img");
    EXPECT_EQ(onServer.size(), original.size());
    EXPECT_EQ(sha256(onServer), sha256(expected));
    struct stat st {};
    ASSERT_EQ(stat((remote + "/disk.img").c_str(), &st), 0);
    // The restrictive mode has to survive: rewriting a part must not replace the file with a newly
    // created one.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Past the end: the gap reads as zeros on the server.
    ASSERT_EQ(runProgram({"dd", "if=" + local.path("patch"), "of=" + drive_->path("dd/disk.img"), "bs=1M", "seek=3",
                          "conv=notrunc", "status=none"},
                         &errors),
              0)
        << errors;
    // The file ended at 2 MiB and the write starts at 3 MiB, so 1048576 zeros belong between them.
    // The final size is 3145728 + 10000 = 3155728 bytes.
    expected.resize(3 * 1024 * 1024, 0);
    expected.insert(expected.end(), patch.begin(), patch.end());
    onServer = readBytes(remote + "/disk.img");
    EXPECT_EQ(onServer.size(), expected.size());
    EXPECT_EQ(sha256(onServer), sha256(expected));
    EXPECT_EQ(sha256(readBytes(drive_->path("dd/disk.img"))), sha256(expected));

    // Without conv=notrunc, dd cuts the file at the seek position first.
    ASSERT_EQ(runProgram({"dd", "if=" + local.path("patch"), "of=" + drive_->path("dd/cut.img"), "bs=1000", "count=3",
                          "status=none"},
                         &errors),
              0)
        << errors;
    ASSERT_EQ(runProgram({"dd", "if=" + local.path("patch"), "of=" + drive_->path("dd/cut.img"), "bs=1000", "seek=1",
                          "count=1", "status=none"},
                         &errors),
              0)
        << errors;
    // The first dd leaves 3000 bytes. The second cuts the file at 1000 and writes one block there,
    // which makes 2000; a size of 3000 would mean that the cut did not reach the server.
    EXPECT_EQ(readBytes(remote + "/cut.img"), Bytes(2000, 'x'));

    // Reading a range with skip gives the server's bytes of that range.
    ASSERT_EQ(runProgram({"dd", "if=" + drive_->path("dd/disk.img"), "of=" + local.path("range"), "bs=4096", "skip=70",
                          "count=5", "status=none"},
                         &errors),
              0)
        << errors;
    // The range runs from byte 286720 to 307200 and crosses the start of the patch at 300000:
    // 13280 original bytes followed by 7200 times 'x'. A read at the wrong offset would move that
    // border.
    EXPECT_EQ(readBytes(local.path("range")), Bytes(expected.begin() + 70 * 4096, expected.begin() + 75 * 4096));
}

TEST_F(SFTPMountEveryday, MovesAndRenamesOnTheServer) {
    std::string remote = serverFolder("mv");
    writeText(remote + "/one", "1");
    writeText(remote + "/two", "2");
    writeText(remote + "/three", "3");
    std::filesystem::create_directories(remote + "/folder");
    writeText(remote + "/folder/inside", "in");
    std::filesystem::create_directories(remote + "/full/child");
    writeText(remote + "/full/child/x", "x");
    std::filesystem::create_directories(remote + "/emptydir");
    std::filesystem::create_directories(remote + "/otherdir");
    std::string mp = drive_->path("mv");
    // Four folders and three files. Listing them first gives the mount entries that the renames
    // below must keep up to date.
    ASSERT_EQ(directoryNames(mp).size(), 7u);

    std::string errors;
    ASSERT_EQ(runProgram({"mv", mp + "/one", mp + "/uno"}, &errors), 0) << errors;
    EXPECT_FALSE(exists(remote + "/one"));
    EXPECT_EQ(readText(remote + "/uno"), "1");

    // Over an existing file: the target is replaced.
    ASSERT_EQ(rename((mp + "/two").c_str(), (mp + "/uno").c_str()), 0) << errnoText(errno);
    EXPECT_FALSE(exists(remote + "/two"));
    EXPECT_EQ(readText(remote + "/uno"), "2");
    EXPECT_EQ(readText(mp + "/uno"), "2");

    // Without replacing: refused, both stay.
    errno = 0;
    // The refusal must come from the existing target. A plain rename would have replaced uno, as
    // the step above did, so a mount that ignored the flag would return 0 here.
    EXPECT_EQ(renameat2(AT_FDCWD, (mp + "/three").c_str(), AT_FDCWD, (mp + "/uno").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST) << errnoText(errno);
    EXPECT_EQ(readText(remote + "/three"), "3");
    EXPECT_EQ(readText(remote + "/uno"), "2");
    ASSERT_EQ(renameat2(AT_FDCWD, (mp + "/three").c_str(), AT_FDCWD, (mp + "/tres").c_str(), RENAME_NOREPLACE), 0)
        << errnoText(errno);
    EXPECT_EQ(readText(remote + "/tres"), "3");
    EXPECT_FALSE(exists(remote + "/three"));

    // Type conflicts are refused as rename(2) refuses them, and change nothing on the server.
    struct Conflict {
        const char* from;
        const char* to;
        // A set, because rename(2) allows either ENOTEMPTY or EEXIST when the target folder is not
        // empty. The other two conflicts have a single right answer.
        std::set<int> errors;
    };
    // The three cases are a file over a folder, a folder over a file, and a folder over a folder
    // with contents. They use entries that the steps before left in place, so the order of the
    // steps in this test matters.
    for (const Conflict& c : {Conflict{"tres", "full", {EISDIR}}, Conflict{"otherdir", "uno", {ENOTDIR}},
                              Conflict{"otherdir", "full", {ENOTEMPTY, EEXIST}}}) {
        errno = 0;
        EXPECT_EQ(rename((mp + "/" + c.from).c_str(), (mp + "/" + c.to).c_str()), -1) << c.from << " -> " << c.to;
        EXPECT_TRUE(c.errors.count(errno)) << c.from << " -> " << c.to << ": " << errnoText(errno);
    }
    EXPECT_EQ(readText(remote + "/tres"), "3");
    EXPECT_EQ(readText(remote + "/uno"), "2");
    EXPECT_EQ(readText(remote + "/full/child/x"), "x");
    EXPECT_TRUE(std::filesystem::is_directory(remote + "/otherdir"));
    // A folder over an empty folder replaces it.
    ASSERT_EQ(rename((mp + "/otherdir").c_str(), (mp + "/emptydir").c_str()), 0) << errnoText(errno);
    EXPECT_FALSE(exists(remote + "/otherdir"));
    EXPECT_TRUE(std::filesystem::is_directory(remote + "/emptydir"));
    ASSERT_EQ(runProgram({"rm", "-r", mp + "/full", mp + "/emptydir"}), 0);
    EXPECT_FALSE(exists(remote + "/full"));

    // A folder with its contents, into another folder.
    ASSERT_EQ(mkdir((mp + "/target").c_str(), 0755), 0);
    ASSERT_EQ(rename((mp + "/folder").c_str(), (mp + "/target/moved").c_str()), 0) << errnoText(errno);
    EXPECT_FALSE(exists(remote + "/folder"));
    EXPECT_EQ(readText(remote + "/target/moved/inside"), "in");
    EXPECT_EQ(readText(mp + "/target/moved/inside"), "in");
    // What is left after all the moves, as the mount lists it: entries that were renamed, replaced
    // or removed must not linger.
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"target", "tres", "uno"}));
}

TEST_F(SFTPMountEveryday, MakesAndRemovesFilesAndFolders) {
    std::string remote = serverFolder("tree");
    std::string mp = drive_->path("tree");
    // Mode 0750 loses nothing to the usual umask of 022, so the server's mode can be compared
    // exactly; the same holds for 0640 below.
    ASSERT_EQ(mkdir((mp + "/made").c_str(), 0750), 0) << errnoText(errno);
    struct stat st {};
    ASSERT_EQ(stat((remote + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    errno = 0;
    EXPECT_EQ(mkdir((mp + "/made").c_str(), 0750), -1);
    EXPECT_EQ(errno, EEXIST);

    int fd = open((mp + "/made/file.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
    ASSERT_GE(fd, 0) << errnoText(errno);
    ASSERT_EQ(write(fd, "content", 7), 7);
    ASSERT_EQ(close(fd), 0) << errnoText(errno);
    EXPECT_EQ(readText(remote + "/made/file.txt"), "content");
    ASSERT_EQ(stat((remote + "/made/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    errno = 0;
    // The folder still holds file.txt. The refusal must leave the file on the server as well,
    // which the line after the errno check confirms.
    EXPECT_EQ(rmdir((mp + "/made").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY) << errnoText(errno);
    EXPECT_TRUE(exists(remote + "/made/file.txt"));

    std::string errors;
    ASSERT_EQ(runProgram({"rm", mp + "/made/file.txt"}, &errors), 0) << errors;
    EXPECT_FALSE(exists(remote + "/made/file.txt"));
    errno = 0;
    // The second removal must fail, which shows that the mount no longer keeps an entry for the
    // file that rm has just deleted.
    EXPECT_EQ(unlink((mp + "/made/file.txt").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(rmdir((mp + "/made").c_str()), 0) << errnoText(errno);
    EXPECT_FALSE(exists(remote + "/made"));
    EXPECT_TRUE(directoryNames(mp).empty());

    // rm -r of a small tree made through the mount.
    ASSERT_EQ(runProgram({"mkdir", "-p", mp + "/a/b/c"}, &errors), 0) << errors;
    writeText(mp + "/a/b/c/leaf", "leaf");
    EXPECT_EQ(readText(remote + "/a/b/c/leaf"), "leaf");
    ASSERT_EQ(runProgram({"rm", "-r", mp + "/a"}, &errors), 0) << errors;
    EXPECT_FALSE(exists(remote + "/a"));
}

TEST_F(SFTPMountEveryday, TruncatesChangesModesAndTimesOnTheServer) {
    std::string remote = serverFolder("attrs");
    Bytes original = randomBytes(100000, 5);
    writeBytes(remote + "/file.bin", original, 0644);
    std::string mp = drive_->path("attrs/file.bin");
    struct stat st {};
    // A first look at the file, so that the mount knows its old size of 100000 before it is cut.
    ASSERT_EQ(stat(mp.c_str(), &st), 0) << errnoText(errno);

    ASSERT_EQ(truncate(mp.c_str(), 5000), 0) << errnoText(errno);
    EXPECT_EQ(readBytes(remote + "/file.bin"), Bytes(original.begin(), original.begin() + 5000));
    std::string errors;
    ASSERT_EQ(runProgram({"truncate", "-s", "20000", mp}, &errors), 0) << errors;
    // Growing after a cut must give zeros from 5000 to 19999. The original held random bytes
    // there, so old data kept in a cache or left on the server would fail the comparison.
    Bytes grown(original.begin(), original.begin() + 5000);
    grown.resize(20000, 0);
    EXPECT_EQ(readBytes(remote + "/file.bin"), grown);
    EXPECT_EQ(readBytes(mp), grown);

    ASSERT_EQ(chmod(mp.c_str(), 0600), 0) << errnoText(errno);
    ASSERT_EQ(stat((remote + "/file.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(runProgram({"chmod", "751", mp}, &errors), 0) << errors;
    ASSERT_EQ(stat((remote + "/file.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(stat(mp.c_str(), &st), 0);
    // Read back through the mount too, so that a remembered older mode is noticed, not only a
    // wrong one on the server.
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    ASSERT_EQ(runProgram({"touch", "-d", "2001-02-03 04:05:06 UTC", mp}, &errors), 0) << errors;
    ASSERT_EQ(stat((remote + "/file.bin").c_str(), &st), 0);
    // The number is 2001-02-03 04:05:06 UTC in seconds since 1970, the time passed to touch above.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    ASSERT_EQ(stat(mp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    // The contents are untouched by the attribute changes.
    EXPECT_EQ(readBytes(remote + "/file.bin"), grown);

    // A time no date can hold is refused, and the mount and the server's file stay as they were.
    struct timespec far[2] = {{UTIME_OMIT, UTIME_OMIT}, {time_t(9'000'000'000'000'000), 0}};
    // errno is cleared before each attempt, so that the comparison after it cannot pass on a value
    // left by an earlier call. UTIME_OMIT leaves the access time out, which makes the modification
    // time the only cause of the refusal.
    errno = 0;
    EXPECT_EQ(utimensat(AT_FDCWD, mp.c_str(), far, 0), -1);
    EXPECT_EQ(errno, EINVAL) << errnoText(errno);
    far[1].tv_sec = -time_t(9'000'000'000'000'000);
    errno = 0;
    EXPECT_EQ(utimensat(AT_FDCWD, mp.c_str(), far, 0), -1);
    EXPECT_EQ(errno, EINVAL) << errnoText(errno);
    ASSERT_EQ(stat((remote + "/file.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    ASSERT_EQ(stat(mp.c_str(), &st), 0) << errnoText(errno);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(readBytes(mp), grown);

    // A folder's mode too.
    ASSERT_EQ(mkdir((remote + "/folder").c_str(), 0755), 0);
    // The folder was made on the server a line earlier, so the mount has to find it before it can
    // change its mode.
    ASSERT_EQ(chmod(drive_->path("attrs/folder").c_str(), 0700), 0) << errnoText(errno);
    ASSERT_EQ(stat((remote + "/folder").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SFTPMountEveryday, TimesTheServerCannotHoldAreRefusedAndChangeNothing) {
    // SFTP version 3 carries whole seconds since 1970 in 32 unsigned bits.
    std::string remote = serverFolder("times");
    writeText(remote + "/file.txt", "kept");
    struct timespec known[2] = {{1577934245, 0}, {1577934245, 0}};  // 2020-01-02 03:04:05 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, (remote + "/file.txt").c_str(), known, 0), 0);
    std::string mp = drive_->path("times/file.txt");
    struct stat st {};
    ASSERT_EQ(stat(mp.c_str(), &st), 0) << errnoText(errno);
    // The known time must be visible through the mount first; otherwise "unchanged" below would
    // prove nothing.
    ASSERT_EQ(st.st_mtim.tv_sec, 1577934245);

    // 4294967296 is 2^32, the first second that no longer fits. Cut down to 32 bits it would
    // become 0, as would 2^40, and -1 would become 4294967295. Each would be stored as a wrong but
    // valid time, hence the demand for a refusal.
    const time_t refused[] = {time_t(4294967296), time_t(1) << 40, -1, -86400};
    for (time_t t : refused) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        errno = 0;
        EXPECT_EQ(utimensat(AT_FDCWD, mp.c_str(), times, 0), -1) << t;
        EXPECT_EQ(errno, EINVAL) << t << ": " << errnoText(errno);
        // Both sides are looked at after each refusal: the server's file must keep its time, and
        // the mount must not remember the time it refused.
        ASSERT_EQ(stat((remote + "/file.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577934245) << t;
        ASSERT_EQ(stat(mp.c_str(), &st), 0) << errnoText(errno);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577934245) << t;
    }
    std::string errors;
    EXPECT_NE(runProgram({"touch", "-d", "@4294967296", mp}, &errors), 0) << errors;
    ASSERT_EQ(stat((remote + "/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);

    // The last second it can hold, and the first, are stored as given.
    for (time_t t : {time_t(4294967295), time_t(0)}) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        // Both ends of the range, 4294967295 and 0, must be accepted, so the limit cannot be off
        // by one. 0 must also not be taken for "no time given".
        ASSERT_EQ(utimensat(AT_FDCWD, mp.c_str(), times, 0), 0) << t << ": " << errnoText(errno);
        ASSERT_EQ(stat((remote + "/file.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, t);
        ASSERT_EQ(stat(mp.c_str(), &st), 0) << errnoText(errno);
        EXPECT_EQ(st.st_mtim.tv_sec, t);
    }
    EXPECT_EQ(readText(remote + "/file.txt"), "kept");
}

TEST_F(SFTPMountEveryday, FreeSpaceIsTheServers) {
    struct statvfs server {};
    ASSERT_EQ(statvfs(server_->dataDirectory().c_str(), &server), 0);
    // Block counts are in units of f_frsize, which may differ between the mount and the server's
    // file system, so both are turned into bytes before they are compared.
    const double serverTotal = double(server.f_blocks) * double(server.f_frsize);
    // The first query may answer before the server's figures arrive; they follow shortly.
    struct statvfs mounted {};
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        ASSERT_EQ(statvfs(drive_->mountpoint().c_str(), &mounted), 0) << errnoText(errno);
        double total = double(mounted.f_blocks) * double(mounted.f_frsize);
        // Leaving at the deadline does not fail by itself; the figures last seen go on to the
        // expectations below, which then report how far off they are.
        if (std::abs(total - serverTotal) <= 4096 || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(100ms);
    }
    // Asked again, so that the server's free space is taken close in time to the mount's last
    // answer and not from up to ten seconds before.
    ASSERT_EQ(statvfs(server_->dataDirectory().c_str(), &server), 0);
    EXPECT_NEAR(double(mounted.f_blocks) * double(mounted.f_frsize), serverTotal, 4096.0);
    // Free space moves with whatever else runs on this machine: within 1% of the total.
    double slack = std::max(serverTotal / 100, 4096.0);
    // f_bfree counts all free blocks, and f_bavail only those open to ordinary users. They differ
    // where the file system keeps a reserve, so both are compared.
    EXPECT_NEAR(double(mounted.f_bfree) * double(mounted.f_frsize), double(server.f_bfree) * double(server.f_frsize), slack);
    EXPECT_NEAR(double(mounted.f_bavail) * double(mounted.f_frsize), double(server.f_bavail) * double(server.f_frsize), slack);
    EXPECT_EQ(mounted.f_flag & ST_RDONLY, 0u);
    std::string errors;
    EXPECT_EQ(runProgram({"df", drive_->mountpoint()}, &errors), 0) << errors;
}

TEST_F(SFTPMountEveryday, UserExtendedAttributesStayLocal) {
    std::string remote = serverFolder("xattr");
    writeText(remote + "/tagged.txt", "tagged");
    std::string mp = drive_->path("xattr/tagged.txt");
    ASSERT_EQ(setxattr(mp.c_str(), "user.colour", "blue", 4, 0), 0) << errnoText(errno);
    // An empty value is not the same as no attribute: reading it returns length 0, while the
    // absent name below returns -1 with ENODATA.
    ASSERT_EQ(setxattr(mp.c_str(), "user.empty", "", 0, 0), 0) << errnoText(errno);
    char value[64] = {};
    ASSERT_EQ(getxattr(mp.c_str(), "user.colour", value, sizeof value), 4) << errnoText(errno);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(getxattr(mp.c_str(), "user.empty", value, sizeof value), 0);
    errno = 0;
    EXPECT_EQ(getxattr(mp.c_str(), "user.absent", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    errno = 0;
    // XATTR_CREATE asks for a new attribute only, so the existing one has to be kept and EEXIST
    // returned.
    EXPECT_EQ(setxattr(mp.c_str(), "user.colour", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    char names[256] = {};
    ssize_t length = listxattr(mp.c_str(), names, sizeof names);
    ASSERT_GT(length, 0) << errnoText(errno);
    std::set<std::string> listed;
    // listxattr returns the names one after another, each ended by a zero byte. Stepping by strlen
    // + 1 leads from one name to the next until the returned length is used up.
    for (const char* p = names; p < names + length; p += std::strlen(p) + 1) listed.insert(p);
    EXPECT_TRUE(listed.count("user.colour") && listed.count("user.empty"));

    // Never on the server: neither as attributes nor in the file's bytes or times.
    char serverNames[1024] = {};
    ssize_t serverLength = llistxattr((remote + "/tagged.txt").c_str(), serverNames, sizeof serverNames);
    // A server file system without extended attributes makes llistxattr return -1. The maximum
    // turns that into an empty list, which is a correct answer here.
    std::string serverList(serverNames, std::size_t(std::max<ssize_t>(serverLength, 0)));
    EXPECT_EQ(serverList.find("user."), std::string::npos) << serverList;
    EXPECT_EQ(readText(remote + "/tagged.txt"), "tagged");
    // The folder on the server must hold nothing but the file, so attributes kept in a companion
    // file beside it would be noticed too.
    std::set<std::string> serverFiles;
    for (auto& entry : std::filesystem::directory_iterator(remote)) serverFiles.insert(entry.path().filename());
    EXPECT_EQ(serverFiles, std::set<std::string>{"tagged.txt"});

    ASSERT_EQ(removexattr(mp.c_str(), "user.colour"), 0) << errnoText(errno);
    errno = 0;
    EXPECT_EQ(getxattr(mp.c_str(), "user.colour", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
}

// ==== A read-only account ====

class SFTPMountReadOnly : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "readonly", true); }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountReadOnly::drive;

TEST_F(SFTPMountReadOnly, ReadsButRefusesEveryChange) {
    std::string remote = remote_;
    // Prepared in the server's folder, since nothing can be created through this drive.
    writeText(remote + "/kept.txt", "keep me", 0644);
    std::filesystem::create_directories(remote + "/folder");
    std::filesystem::create_directories(remote + "/empty");
    std::string mp = drive_->mountpoint();
    EXPECT_EQ(readText(mp + "/kept.txt"), "keep me");
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"empty", "folder", "kept.txt"}));

    std::string file = mp + "/kept.txt";
    // A recognisable time that the file does not have; the check at the end makes sure that it was
    // not set.
    struct timespec times[2] = {{981173106, 0}, {981173106, 0}};
    struct Case {
        const char* what;
        // Returns what the system call returned and must leave its errno alone. That is why the
        // open cases close a descriptor only when they got one.
        std::function<int()> attempt;
    };
    // Each attempt would be possible on a writable drive: the folder to remove is empty, the files
    // exist and the new names are free. So EROFS can only come from the drive being read-only, not
    // from some other error that was met first.
    std::vector<Case> cases = {
        {"open for writing", [&] { int fd = open(file.c_str(), O_WRONLY); if (fd >= 0) close(fd); return fd; }},
        {"open with truncation", [&] { int fd = open(file.c_str(), O_RDWR | O_TRUNC); if (fd >= 0) close(fd); return fd; }},
        {"create", [&] { int fd = open((mp + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644); if (fd >= 0) close(fd); return fd; }},
        {"mkdir", [&] { return mkdir((mp + "/newdir").c_str(), 0755); }},
        {"rmdir", [&] { return rmdir((mp + "/empty").c_str()); }},
        {"unlink", [&] { return unlink(file.c_str()); }},
        {"rename", [&] { return rename(file.c_str(), (mp + "/renamed.txt").c_str()); }},
        {"rename into a folder", [&] { return rename(file.c_str(), (mp + "/folder/kept.txt").c_str()); }},
        {"truncate", [&] { return truncate(file.c_str(), 1); }},
        {"chmod", [&] { return chmod(file.c_str(), 0600); }},
        {"utimensat", [&] { return utimensat(AT_FDCWD, file.c_str(), times, 0); }},
        {"setxattr", [&] { return setxattr(file.c_str(), "user.tag", "x", 1, 0); }},
        {"symlink", [&] { return symlink("kept.txt", (mp + "/link").c_str()); }},
        {"link", [&] { return link(file.c_str(), (mp + "/hard").c_str()); }},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.attempt(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what << ": " << errnoText(errno);
    }
    std::set<std::string> serverFiles;
    for (auto& entry : std::filesystem::directory_iterator(remote)) serverFiles.insert(entry.path().filename());
    // The list as a whole shows that nothing was added, removed or renamed; the contents, mode and
    // time checks below cover changes to the file itself.
    EXPECT_EQ(serverFiles, (std::set<std::string>{"empty", "folder", "kept.txt"}));
    EXPECT_EQ(readText(remote + "/kept.txt"), "keep me");
    struct stat st {};
    ASSERT_EQ(stat((remote + "/kept.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(st.st_mtim.tv_sec, 981173106);
    EXPECT_TRUE(std::filesystem::is_empty(remote + "/folder"));
}

// ==== Losing and regaining the server ====

class SFTPMountReconnection : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "reconnect", false); }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountReconnection::drive;

TEST_F(SFTPMountReconnection, AKilledSFTPServerIsHealedByTheNextRead) {
    std::string remote = serverFolder("killed");
    writeText(remote + "/first.txt", "first");
    writeText(remote + "/second.txt", "second");
    std::string mp = drive_->path("killed");
    EXPECT_EQ(readText(mp + "/first.txt"), "first");
    struct stat st {};
    // Makes the mount know the file without having read it, so the read after the kill cannot be
    // answered from contents kept locally and needs a working session.
    ASSERT_EQ(stat((mp + "/second.txt").c_str(), &st), 0);

    auto pids = server_->liveSFTPServerPIDs();
    ASSERT_FALSE(pids.empty());
    // Only the processes serving SFTP sessions are killed. The SSH server keeps running, so a new
    // connection can be made at once.
    for (pid_t pid : pids) kill(pid, SIGKILL);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!server_->liveSFTPServerPIDs().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // The old processes must be gone before going on; otherwise the later check for a live one
    // could be met by a process from before the kill.
    ASSERT_TRUE(server_->liveSFTPServerPIDs().empty());

    std::string contents;
    // The first read after the loss must itself succeed. The program sees neither an error nor a
    // need to try again.
    EXPECT_EQ(readThrough(mp + "/second.txt", &contents), 0);
    EXPECT_EQ(contents, "second");
    EXPECT_FALSE(server_->liveSFTPServerPIDs().empty());
    // Writing goes on over the new session too.
    writeText(mp + "/third.txt", "third");
    EXPECT_EQ(readText(remote + "/third.txt"), "third");

    // A file open for writing while the session dies: the writes before and after both land.
    int fd = open((mp + "/open.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << errnoText(errno);
    ASSERT_EQ(write(fd, "before ", 7), 7);
    // Forces the first part to the server before the session is killed, so its survival does not
    // depend on when the mount would have sent it.
    ASSERT_EQ(fsync(fd), 0) << errnoText(errno);
    for (pid_t pid : server_->liveSFTPServerPIDs()) kill(pid, SIGKILL);
    end = std::chrono::steady_clock::now() + 5s;
    while (!server_->liveSFTPServerPIDs().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // An SFTP file handle ends with its session, so this write can only land if the file is opened
    // again behind the same descriptor. It must continue at byte 7 and must not cut off what is
    // already there.
    EXPECT_EQ(write(fd, "after", 5), 5) << errnoText(errno);
    EXPECT_EQ(close(fd), 0) << errnoText(errno);
    EXPECT_EQ(readText(remote + "/open.txt"), "before after");
    auto status = drive_->waitForStatus(MountStatus::State::connected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, MountStatus::State::connected);
}

TEST_F(SFTPMountReconnection, AStoppedServerIsOfflineUntilItReturns) {
    std::string remote = serverFolder("stopped");
    writeText(remote + "/before.txt", "before");
    writeText(remote + "/unread.txt", "unread");
    std::filesystem::create_directories(remote + "/unlisted");
    writeText(remote + "/unlisted/inside.txt", "inside");
    std::string mp = drive_->path("stopped");
    EXPECT_EQ(readText(mp + "/before.txt"), "before");
    struct stat st {};
    // Known but never read, and the folder "unlisted" is not listed here either: both must need
    // the server once it is stopped.
    ASSERT_EQ(stat((mp + "/unread.txt").c_str(), &st), 0);
    ASSERT_TRUE(drive_->waitForStatus(MountStatus::State::connected));

    server_->stop();
    std::string contents;
    // The read must come back with an error that says the drive is not connected, instead of
    // hanging or returning empty contents as if it had succeeded.
    EXPECT_EQ(readThrough(mp + "/unread.txt", &contents), ENOTCONN);
    int listError = 0;
    EXPECT_TRUE(directoryNames(mp + "/unlisted", &listError).empty());
    EXPECT_EQ(listError, ENOTCONN) << errnoText(listError);
    auto status = drive_->waitForStatus(MountStatus::State::offline);
    ASSERT_TRUE(status) << drive_->log();
    EXPECT_EQ(status->state, MountStatus::State::offline);
    // A change made meanwhile is refused, never reported as done.
    int writeError = 0;
    // The refusal may show at open, at write or only at close, depending on when the mount
    // contacts the server. The first errno seen is kept; the close result is used only when
    // nothing failed before it.
    int fd = open((mp + "/before.txt").c_str(), O_WRONLY);
    if (fd < 0) {
        writeError = errno;
    } else {
        if (write(fd, "CHANGED", 7) != 7) writeError = errno;
        if (close(fd) != 0 && writeError == 0) writeError = errno;
    }
    EXPECT_EQ(writeError, ENOTCONN) << errnoText(writeError);

    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    // A failed attempt refuses new ones for 1 s, doubling with every further failure; a few
    // failures in a row stay well within this bound.
    auto start = std::chrono::steady_clock::now();
    // Starts as a failure so that the loop runs at least once. Pauses of 1, 2, 4 and 8 seconds add
    // up to 15, which still fits within the 16 allowed.
    int result = ENOTCONN;
    while (result != 0 && std::chrono::steady_clock::now() - start < 16s) {
        std::this_thread::sleep_for(200ms);
        result = readThrough(mp + "/unread.txt", &contents);
        if (result != 0) {
            // Until the server is reached again, only ENOTCONN is acceptable. Another error would
            // mean that the mount had drawn a lasting conclusion from the outage.
            EXPECT_EQ(result, ENOTCONN) << errnoText(result);
        }
    }
    ASSERT_EQ(result, 0) << errnoText(result) << "\n" << drive_->log();
    EXPECT_EQ(contents, "unread");
    // The failed listing from the outage must not have been remembered as an empty folder.
    EXPECT_EQ(directoryNames(mp + "/unlisted"), std::set<std::string>{"inside.txt"});
    // The refused change left the server's file alone, and the mount shows what the server holds.
    EXPECT_EQ(readText(remote + "/before.txt"), "before");
    EXPECT_EQ(readText(mp + "/before.txt"), "before");
    status = drive_->waitForStatus(MountStatus::State::connected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, MountStatus::State::connected);
    // And changes reach the server again.
    writeText(mp + "/after.txt", "after");
    EXPECT_EQ(readText(remote + "/after.txt"), "after");
}

// ==== Changes made on the server ====

class SFTPMountServerChanges : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "serverchanges", false); }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountServerChanges::drive;

TEST_F(SFTPMountServerChanges, AFileDeletedOnTheServerGoesAtTheNextRefreshAndStaysGone) {
    std::string remote = serverFolder("deleted");
    writeText(remote + "/doomed.txt", "doomed");
    writeText(remote + "/kept.txt", "kept");
    std::string mp = drive_->path("deleted");
    // Listing and then looking up the file gives the mount both a remembered listing and
    // remembered attributes, the two places from which a deleted file could come back.
    ASSERT_EQ(directoryNames(mp), (std::set<std::string>{"doomed.txt", "kept.txt"}));
    struct stat st {};
    ASSERT_EQ(stat((mp + "/doomed.txt").c_str(), &st), 0) << errnoText(errno);

    ASSERT_TRUE(std::filesystem::remove(remote + "/doomed.txt"));
    // Listed and looked up again and again, as a file manager does: the refresh of the folder
    // (within a minute) drops the file, and no lookup just after it brings it back.
    auto lookUp = [&] { return stat((mp + "/doomed.txt").c_str(), &st) == 0; };
    // Asks the folder listing, while lookUp asks for the file by name. The two may be answered
    // from different remembered data, so both are watched.
    auto listed = [&] { return directoryNames(mp).count("doomed.txt") == 1; };
    auto end = std::chrono::steady_clock::now() + 60s;
    while (listed() && std::chrono::steady_clock::now() < end) {
        // The result does not matter yet: the lookups run alongside the refresh so that one may
        // fall just before or after it.
        lookUp();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(listed()) << "the deleted file was still listed a minute later";
    // Four seconds at 200 ms a round is about twenty chances for a late lookup or listing to bring
    // the entry back.
    end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_FALSE(lookUp()) << "a lookup brought the deleted file back";
        EXPECT_FALSE(listed()) << "the deleted file is listed again";
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(directoryNames(mp), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(readText(mp + "/kept.txt"), "kept");
}

TEST_F(SFTPMountServerChanges, AWarmListingShowsFilesMadeOnTheServerOnceARefreshSawThem) {
    std::string remote = serverFolder("added");
    writeText(remote + "/first.txt", "first");
    std::string mp = drive_->path("added");
    ASSERT_EQ(directoryNames(mp), std::set<std::string>{"first.txt"});
    ASSERT_EQ(directoryNames(mp), std::set<std::string>{"first.txt"});  // warm: from memory

    writeText(remote + "/second.txt", "second");
    // The mount is not told about changes made on the server, so the new file may take until a
    // refresh to appear. The loop asks again until it does, for up to a minute.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (directoryNames(mp).count("second.txt") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(directoryNames(mp), (std::set<std::string>{"first.txt", "second.txt"}))
        << "the file made on the server was not listed a minute later";
    // Listed once more: having appeared, the file must stay, and not vanish again because an older
    // listing is served.
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"first.txt", "second.txt"}));
    EXPECT_EQ(readText(mp + "/second.txt"), "second");
}

// ==== The metadata cache across unmounts and crashes ====

class SFTPMountMetadataCache : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "metadatacache", false); }
    void remountOrFail() {
        ASSERT_TRUE(drive_->remount()) << drive_->log();
    }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountMetadataCache::drive;

TEST_F(SFTPMountMetadataCache, AWarmListingShowsEveryChangeMadeThroughTheMount) {
    std::string remote = serverFolder("warm");
    writeText(remote + "/a.txt", "a");
    writeText(remote + "/b.txt", "b");
    std::string mp = drive_->path("warm");
    // This first listing warms the cache. The checks below follow each change without any wait, so
    // a change made through the mount must show at once, unlike one made on the server, which may
    // wait for a refresh.
    ASSERT_EQ(directoryNames(mp), (std::set<std::string>{"a.txt", "b.txt"}));
    writeText(mp + "/c.txt", "c");
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
    ASSERT_EQ(unlink((mp + "/a.txt").c_str()), 0) << errnoText(errno);
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"b.txt", "c.txt"}));
    ASSERT_EQ(rename((mp + "/b.txt").c_str(), (mp + "/d.txt").c_str()), 0) << errnoText(errno);
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"c.txt", "d.txt"}));
    ASSERT_EQ(mkdir((mp + "/sub").c_str(), 0755), 0) << errnoText(errno);
    writeText(mp + "/sub/inner.txt", "inner");
    EXPECT_EQ(directoryNames(mp), (std::set<std::string>{"c.txt", "d.txt", "sub"}));
    EXPECT_EQ(directoryNames(mp + "/sub"), std::set<std::string>{"inner.txt"});
    // A grown file shows its new size in the warm listing's attributes too.
    writeText(mp + "/c.txt", "cccccccc");
    struct stat st {};
    ASSERT_EQ(stat((mp + "/c.txt").c_str(), &st), 0);
    // The file held one byte before and holds eight now, so a remembered size would show as 1.
    EXPECT_EQ(st.st_size, 8);
    EXPECT_EQ(directoryNames(remote), (std::set<std::string>{"c.txt", "d.txt", "sub"}));
}

TEST_F(SFTPMountMetadataCache, AnUnmountKeepsWhatTheCacheLearntAndAKillLosesNoFile) {
    std::string remote = serverFolder("crash");
    std::string mp = drive_->path("crash");
    for (int i = 0; i < 20; ++i) writeText(mp + "/kept-" + std::to_string(i), "kept " + std::to_string(i));
    ASSERT_EQ(setxattr((mp + "/kept-0").c_str(), "user.tag", "one", 3, 0), 0) << errnoText(errno);
    // Stopped at once: what the cache learnt last is committed by the unmount.
    ASSERT_EQ(drive_->stop(), 0) << drive_->log();
    {
        // The drive's cache database, one per account. It is opened only while the mount is
        // stopped, and read-only, so that looking does not change what the next mount will find.
        auto database = drive_->container() + "/metadata-" + drive_->accountID().uuidString() + ".sqlite";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        // Folders are stored by their path from the root of the drive, so the rows with this
        // parent are the files just written. All 20 must be there although the mount was stopped
        // right after them.
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE parentId = '/crash';", -1, &count, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(count, 0), 20);
        // Statements are finalized before the database is closed, as sqlite3_close refuses to
        // close a connection that still has open ones. The pointer is then free for the second
        // query.
        sqlite3_finalize(count);
        // Closed cleanly: the next mount trusts the listings it finds (no mark of an open store).
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA application_id;", -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(count, 0), 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
    }
    remountOrFail();
    EXPECT_EQ(directoryNames(mp).size(), 20u);

    // Killed just after a batch of changes and an attribute: no file is lost, the attribute stays,
    // and the next listing shows exactly what the server holds.
    for (int i = 0; i < 20; ++i) writeText(mp + "/new-" + std::to_string(i), "new " + std::to_string(i));
    ASSERT_EQ(unlink((mp + "/kept-1").c_str()), 0) << errnoText(errno);
    ASSERT_EQ(setxattr((mp + "/new-19").c_str(), "user.tag", "last", 4, 0), 0) << errnoText(errno);
    // Ends the mount without the orderly stop used above, so nothing may depend on work that is
    // done at unmount.
    drive_->kill();
    remountOrFail();
    std::set<std::string> expected;
    for (auto& entry : std::filesystem::directory_iterator(remote)) expected.insert(entry.path().filename());
    // 20 kept files and 20 new ones, less the one removed, make 39. The count makes sure that the
    // server really has them all before its list is used as the standard for the mount.
    EXPECT_EQ(expected.size(), 39u);
    EXPECT_EQ(directoryNames(mp), expected);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(readText(mp + "/new-" + std::to_string(i)), "new " + std::to_string(i));
    char value[16] = {};
    EXPECT_EQ(getxattr((mp + "/new-19").c_str(), "user.tag", value, sizeof value), 4) << errnoText(errno);
    EXPECT_EQ(std::string(value, 4), "last");
    // This attribute was set before the clean stop, so it has now come through both an orderly
    // unmount and a kill.
    EXPECT_EQ(getxattr((mp + "/kept-0").c_str(), "user.tag", value, sizeof value), 3) << errnoText(errno);
    EXPECT_FALSE(exists(mp + "/kept-1"));
}

// Lists the folder and looks at each file through the mount until it shows the size the server's
// file has (a listing over 30 seconds old is refreshed in the background); whether it did in time.
bool waitUntilTheMountShowsTheServersSizes(const std::string& mountFolder, const std::string& serverFolder,
                                          const std::vector<std::string>& names) {
    // 90 seconds leave room for a listing to pass 30 seconds of age and then be refreshed. Only
    // sizes are compared, so callers must see to it that the new file differs in size from the one
    // the mount knew.
    auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
        // The names are not used; listing is what gets an aged folder refreshed.
        directoryNames(mountFolder);
        bool all = true;
        for (const auto& name : names) {
            struct stat onMount {}, onServer {};
            // A file that cannot be looked up on either side counts as not there yet, and the
            // round is repeated.
            if (stat((mountFolder + "/" + name).c_str(), &onMount) != 0 || stat((serverFolder + "/" + name).c_str(), &onServer) != 0 ||
                onMount.st_size != onServer.st_size)
                all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(500ms);
    }
    return false;
}

TEST_F(SFTPMountServerChanges, AFileReplacedOnTheServerIsWhatTheNextOpenReaches) {
    std::string remote = serverFolder("replaced");
    std::string mp = drive_->path("replaced");
    // Replaced as rsync and editors do: removed and written anew, or a new file renamed over it.
    struct Case {
        std::string name;
        // True for a temporary file renamed over the path, which replaces it in one step; false
        // for removing the file and writing a new one, which leaves the path empty for a moment.
        bool renamedOver;
    };
    const std::vector<Case> cases{{"removed-and-made", false}, {"renamed-over", true}};
    std::vector<std::string> names;
    for (const auto& c : cases) {
        writeText(remote + "/" + c.name, "old\n");
        names.push_back(c.name);
    }
    for (const auto& c : cases) {
        // Read and written through the mount: the drive has had the old file open.
        int fd = open((mp + "/" + c.name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << errnoText(errno);
        char buffer[16];
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4);
        // Same length as before, so the file keeps its 4 bytes and only the contents change. The
        // write makes sure that the mount has had the old file open for writing too.
        EXPECT_EQ(pwrite(fd, "OLD\n", 4, 0), 4);
        ASSERT_EQ(close(fd), 0) << errnoText(errno);
        ASSERT_EQ(readText(remote + "/" + c.name), "OLD\n");
    }
    // Much longer than the 4 bytes it replaces: 33 bytes for "removed-and-made" and 29 for
    // "renamed-over". The wait below recognises the new file by its size.
    auto newText = [](const Case& c) { return "the new file of " + c.name + "\n"; };
    for (const auto& c : cases) {
        const std::string path = remote + "/" + c.name;
        if (c.renamedOver) {
            writeText(path + ".tmp", newText(c));
            std::filesystem::rename(path + ".tmp", path);
        } else {
            std::filesystem::remove(path);
            writeText(path, newText(c));
        }
    }
    ASSERT_TRUE(waitUntilTheMountShowsTheServersSizes(mp, remote, names)) << "the mount never showed the new files' sizes";
    for (const auto& c : cases) {
        // The next opens read and append to the file that is at the path now.
        EXPECT_EQ(readText(mp + "/" + c.name), newText(c)) << c.name;
        int fd = open((mp + "/" + c.name).c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0) << errnoText(errno);
        EXPECT_EQ(write(fd, "appended\n", 9), 9);
        ASSERT_EQ(close(fd), 0) << errnoText(errno);
        // The appended line must follow the new text. Had the mount still used the old file or its
        // length of 4, the line would be missing here or would sit inside the text.
        EXPECT_EQ(readText(remote + "/" + c.name), newText(c) + "appended\n") << c.name;
    }
}

TEST_F(SFTPMountServerChanges, AppendsOnTheServerAndThroughTheMountAtOnceAllLand) {
    std::string remote = serverFolder("appends");
    std::string mp = drive_->path("appends");
    struct Case {
        std::string name;
        bool oneDescriptor;  // one O_APPEND descriptor for all lines, or an open per line as `echo >>`
    };
    const std::vector<Case> cases{{"open-per-line.log", false}, {"one-descriptor.log", true}};
    constexpr int kLines = 200;
    // Names the writer and the line number, as in "server 007", so each of the 400 lines is unique
    // and a lost or repeated one can be counted.
    auto line = [](const char* who, int i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s %03d\n", who, i);
        return std::string(text);
    };
    // One write call per line, and a short write counts as a failure, so a line is never finished
    // by a second call that the other writer could get in front of.
    auto appendLine = [](int fd, const std::string& text) { return write(fd, text.data(), text.size()) == ssize_t(text.size()); };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(c.name);
        const std::string onServer = remote + "/" + c.name;
        const std::string onMount = mp + "/" + c.name;
        writeText(onServer, "");
        // The mount knows the file (and a size) before the appends start.
        struct stat st {};
        // The mount now knows a size of 0, which goes out of date as soon as the server's writer
        // begins. Appending at a remembered size would overwrite the other writer's lines.
        ASSERT_EQ(stat(onMount.c_str(), &st), 0) << errnoText(errno);
        std::atomic<int> started{0};
        // Both threads wait here until the other has arrived, so that neither is finished before
        // the other starts and the appends really overlap.
        auto startTogether = [&] {
            started += 1;
            while (started.load() < 2) std::this_thread::yield();
        };
        // Failures are counted in atomics and checked after the joins, as the threads themselves
        // make no assertions. One failed line may add more than one; only zero passes.
        std::atomic<int> serverFailures{0}, mountFailures{0};
        std::thread server([&] {
            startTogether();
            for (int i = 0; i < kLines; ++i) {
                int fd = open(onServer.c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || !appendLine(fd, line("server", i))) serverFailures += 1;
                if (fd >= 0) close(fd);
            }
        });
        std::thread mount([&] {
            startTogether();
            int fd = c.oneDescriptor ? open(onMount.c_str(), O_WRONLY | O_APPEND) : -1;
            for (int i = 0; i < kLines; ++i) {
                if (!c.oneDescriptor) fd = open(onMount.c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || !appendLine(fd, line("mount", i))) mountFailures += 1;
                // Closing after each line is part of the case: an error in flushing that line
                // would be reported here.
                if (!c.oneDescriptor && (fd < 0 || close(fd) != 0)) mountFailures += 1;
            }
            if (c.oneDescriptor && (fd < 0 || close(fd) != 0)) mountFailures += 1;
        });
        server.join();
        mount.join();
        EXPECT_EQ(serverFailures.load(), 0) << c.name;
        EXPECT_EQ(mountFailures.load(), 0) << c.name;
        // Every line of both writers is on the server, once, in some interleaving.
        std::map<std::string, int> seen;
        std::istringstream lines(readText(onServer));
        // getline drops the newline, so it is put back to match the texts that line() makes.
        for (std::string text; std::getline(lines, text);) seen[text + "\n"] += 1;
        // Taken before the loop below, because looking up a missing line with seen[...] adds an
        // entry for it and would raise the count.
        const std::size_t distinct = seen.size();
        int missing = 0;
        for (int i = 0; i < kLines; ++i)
            for (const char* who : {"server", "mount"})
                if (seen[line(who, i)] != 1) missing += 1;
        EXPECT_EQ(missing, 0) << c.name << ": lines lost or repeated";
        // Exactly 400 different lines: more would mean that some were torn or run together, which
        // the count of missing lines alone would not tell apart.
        EXPECT_EQ(distinct, std::size_t(2 * kLines)) << c.name;
    }
    // Once the writers are done and the folder refreshed, the mount shows what the server holds.
    ASSERT_TRUE(waitUntilTheMountShowsTheServersSizes(mp, remote, names)) << "the mount never showed the server's sizes";
    for (const auto& name : names) EXPECT_EQ(readText(mp + "/" + name), readText(remote + "/" + name)) << name;
}

// ==== Host keys (last: replaces the server's key) ====

class SFTPMountHostKey : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "hostkey", false); }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountHostKey::drive;

TEST_F(SFTPMountHostKey, TheFirstMountPinsTheKeyAndAChangedKeyIsRefused) {
    std::string remote = remote_;
    writeText(remote + "/seen.txt", "seen");
    writeText(remote + "/later.txt", "later");
    // A folder below a subfolder: reading a folder lists its subfolders ahead, not theirs.
    std::filesystem::create_directories(remote + "/sub/unlisted");
    writeText(remote + "/sub/unlisted/inside.txt", "inside");
    // The account was saved without a key; the mount's first connection pins the key it trusted
    // (SFTPMountEarlyPin shows it is pinned before anything is listed).
    auto before = drive_->storedAccount();
    // There must be a saved account to look at, or the later comparison of its key would have
    // nothing to stand on.
    ASSERT_TRUE(before);

    std::string firstKey = server_->hostKeyText();
    EXPECT_EQ(directoryNames(drive_->mountpoint()), (std::set<std::string>{"later.txt", "seen.txt", "sub"}));
    EXPECT_EQ(readText(drive_->path("seen.txt")), "seen");
    auto end = std::chrono::steady_clock::now() + 10s;
    auto pinned = drive_->storedAccount();
    // The key is saved by the mount command, not by this test, so the stored account is read again
    // until the key appears or ten seconds have passed.
    while (!(pinned && pinned->hostKey) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        pinned = drive_->storedAccount();
    }
    ASSERT_TRUE(pinned && pinned->hostKey);
    EXPECT_EQ(*pinned->hostKey, firstKey);

    // The server reads its host key when it starts, so the new key takes effect only with the stop
    // and restart that follow.
    server_->replaceHostKey();
    server_->stop();
    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    std::string newKey = server_->hostKeyText();
    // Without a key that differs, the refusals below would not be tested at all.
    ASSERT_NE(newKey, firstKey);

    // A fresh start of the mount: it has no session left from before and must connect to the
    // server with the new key.
    ASSERT_TRUE(drive_->remount()) << drive_->log();
    std::string contents;
    // later.txt was listed but never read, so its contents have to come from the server. EACCES
    // sets the refused key apart from a server that cannot be reached, which gives ENOTCONN.
    EXPECT_EQ(readThrough(drive_->path("later.txt"), &contents), EACCES);
    int listError = 0;
    EXPECT_TRUE(directoryNames(drive_->path("sub/unlisted"), &listError).empty());
    EXPECT_EQ(listError, EACCES) << errnoText(listError);
    auto status = drive_->waitForStatus(MountStatus::State::hostKeyMismatch);
    ASSERT_TRUE(status) << drive_->log();
    EXPECT_EQ(status->state, MountStatus::State::hostKeyMismatch);
    // The status carries the key that the server offered, while the account keeps the pinned one,
    // so the two can be set side by side.
    EXPECT_EQ(status->serverHostKey, newKey);
    // The pinned key stays what it was, and nothing was changed on the server.
    auto after = drive_->storedAccount();
    ASSERT_TRUE(after && after->hostKey);
    EXPECT_EQ(*after->hostKey, firstKey);
    errno = 0;
    int fd = open(drive_->path("refused.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    // The result of the open is not judged; what counts is that no file appears on the server.
    if (fd >= 0) close(fd);
    EXPECT_FALSE(exists(remote + "/refused.txt"));
}

// ==== An empty pinned key (after the host-key suite: the server has its second key) ====

class SFTPMountEmptyPinnedKey : public DriveSuite {
protected:
    static void TearDownTestSuite() { drive.reset(); }
    void SetUp() override { mountSuiteDrive(drive, "emptykey", false); }
    static std::unique_ptr<SFTPMountedDrive> drive;
};
std::unique_ptr<SFTPMountedDrive> SFTPMountEmptyPinnedKey::drive;

TEST_F(SFTPMountEmptyPinnedKey, IsNoKeyTheFirstConnectionPinsAndALaterKeyIsRefused) {
    writeText(remote_ + "/seen.txt", "seen");
    writeText(remote_ + "/later.txt", "later");
    std::filesystem::create_directories(remote_ + "/unlisted");
    writeText(remote_ + "/unlisted/inside.txt", "inside");
    // Served once (so the command is past its start-up and stops cleanly); then the key is emptied.
    EXPECT_EQ(directoryNames(drive_->mountpoint()), (std::set<std::string>{"later.txt", "seen.txt", "unlisted"}));
    ASSERT_EQ(drive_->stop(), 0) << drive_->log();
    // Done while the mount is stopped, so the next start reads the emptied key. The stored key is
    // then present but empty, which differs from an account that never had one.
    TolvenmarkSFTP::AccountStore(drive_->container()).setHostKey(std::string(), drive_->accountID());
    ASSERT_TRUE(drive_->remount()) << drive_->log();

    // The first listing from the server pins the key it trusted.
    const std::string key = server_->hostKeyText();
    // This folder was not listed before the stop, so listing it needs a connection, and with it
    // the decision about the key.
    EXPECT_EQ(directoryNames(drive_->path("unlisted")), std::set<std::string>{"inside.txt"});
    EXPECT_EQ(readText(drive_->path("seen.txt")), "seen");
    auto end = std::chrono::steady_clock::now() + 10s;
    auto stored = drive_->storedAccount();
    // Checking that a key is present would not be enough here: the empty string stored above is
    // present from the start, so the loop also waits for it to be filled.
    while (!(stored && stored->hostKey && !stored->hostKey->empty()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        stored = drive_->storedAccount();
    }
    ASSERT_TRUE(stored && stored->hostKey);
    EXPECT_EQ(*stored->hostKey, key);

    server_->replaceHostKey();
    server_->stop();
    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    // Now the account holds a real key again, and the mount must treat it like any other pinned
    // key and refuse the server's new one.
    ASSERT_TRUE(drive_->remount()) << drive_->log();
    std::string contents;
    EXPECT_EQ(readThrough(drive_->path("later.txt"), &contents), EACCES);
    auto status = drive_->waitForStatus(MountStatus::State::hostKeyMismatch);
    ASSERT_TRUE(status) << drive_->log();
    EXPECT_EQ(status->state, MountStatus::State::hostKeyMismatch);
}

// ==== A key pinned before anything is listed (after the empty-key suite: replaces the key again) ====

class SFTPMountEarlyPin : public DriveSuite {
protected:
    // Does not use mountSuiteDrive, because that returns only once the drive is mounted. Here the
    // account must be looked at before the first mount, so the drive is built deferred and the
    // test mounts it itself with remount().
    void SetUp() override {
        if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
        REQUIRE_SSHD(server);
        server_ = server;
        remote_ = server->dataDirectory() + "/earlypin";
        std::filesystem::create_directories(remote_);
        std::string key = SFTPTest::authorizedKey(*server, "ed25519").privateKey;
        drive = std::make_unique<SFTPMountedDrive>(server->port(), remote_, key, false, SFTPMountedDrive::Deferred{});
        drive_ = drive.get();
    }
    // The drive belongs to the single test, not to the suite, so it ends here. After a skipped
    // SetUp the pointer is null and the reset does nothing.
    void TearDown() override { drive.reset(); }
    std::unique_ptr<SFTPMountedDrive> drive;
};

TEST_F(SFTPMountEarlyPin, TheFirstConnectionPinsTheKeyBeforeAnythingIsListed) {
    writeText(remote_ + "/later.txt", "later");
    auto before = drive_->storedAccount();
    ASSERT_TRUE(before);
    // The starting point: no key, or an empty one. Otherwise the key found later could have been
    // there all along.
    ASSERT_FALSE(before->hostKey && !before->hostKey->empty());
    const std::string firstKey = server_->hostKeyText();
    // The first mount happens here and not in SetUp, so the distinction between a machine that
    // refuses FUSE mounts and a real failure has to be made here as well.
    if (!drive_->remount()) {
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason()) GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
        FAIL() << "the mount command did not mount: " << drive_->log();
    }

    // Nothing is listed, looked up or read through the mount: the mount's own first connection (its
    // free-space query at start-up) pins the key it trusted, and the mount ends before any listing.
    auto end = std::chrono::steady_clock::now() + 20s;
    auto stored = drive_->storedAccount();
    // Watches the saved account only and does not touch the mount, since a single lookup there
    // would make a connection of its own and hide whether the start-up connection does the
    // pinning.
    while (!(stored && stored->hostKey && !stored->hostKey->empty()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        stored = drive_->storedAccount();
    }
    ASSERT_TRUE(stored && stored->hostKey && !stored->hostKey->empty()) << "nothing pinned: " << drive_->log();
    EXPECT_EQ(*stored->hostKey, firstKey);
    ASSERT_EQ(drive_->stop(), 0) << drive_->log();
    // Read again after the mount has ended, to show that the key is in the saved account and that
    // stopping did not change it.
    stored = drive_->storedAccount();
    ASSERT_TRUE(stored && stored->hostKey);
    EXPECT_EQ(*stored->hostKey, firstKey);

    // The next mount meets a server with another key: refused before any login is tried.
    server_->replaceHostKey();
    server_->stop();
    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    const std::string newKey = server_->hostKeyText();
    ASSERT_NE(newKey, firstKey);
    const std::string sshdLog = server_->directory() + "/sshd.log";
    // The log already holds the logins of the earlier suites and of the first mount. Remembering
    // its length allows the check below to look only at what is added from here on.
    const std::size_t logBefore = readText(sshdLog).size();
    ASSERT_TRUE(drive_->remount()) << drive_->log();
    std::string contents;
    // The read makes sure that the mount has met the server with the new key, and that a program
    // sees the refusal as EACCES.
    EXPECT_EQ(readThrough(drive_->path("later.txt"), &contents), EACCES);
    auto status = drive_->waitForStatus(MountStatus::State::hostKeyMismatch);
    ASSERT_TRUE(status) << drive_->log();
    EXPECT_EQ(status->state, MountStatus::State::hostKeyMismatch);
    EXPECT_EQ(status->serverHostKey, newKey);
    auto after = drive_->storedAccount();
    ASSERT_TRUE(after && after->hostKey);
    EXPECT_EQ(*after->hostKey, firstKey);
    const std::string since = readText(sshdLog).substr(logBefore);
    // The mount must have connected at all; without this check, a mount that never reached the
    // server would also pass the one below.
    EXPECT_NE(since.find("Connection from 127.0.0.1"), std::string::npos) << since;
    // The host key is checked before the client logs in, so a refused server must have seen the
    // connection but no request to authenticate.
    EXPECT_EQ(since.find("userauth-request"), std::string::npos) << "a login was tried:\n" << since;
}

}  // namespace
