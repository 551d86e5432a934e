/*
 * Mounts an in-memory volume inside the test process and checks, through ordinary system calls,
 * how the FUSE host translates between the kernel and the volume. The fixture mounts a fresh
 * volume in SetUp and drops it in TearDown; derived fixtures replace SetUp to mount one that is
 * read-only, takes opens and closes, or has long kernel time-outs. Tests act from both sides:
 * system calls on path() go through the kernel, while volume() changes the contents directly,
 * injects errors, delays or bad replies, and exposes counters. Because the kernel and the host
 * work on other threads, effects that may come after a system call returns are polled with
 * eventually().
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fs/FUSEMount.h"

using namespace TolvenmarkFSTests;
using namespace std::chrono_literals;

namespace {

// Failures come back as text in angle brackets, so one comparison in a test covers both the
// contents and the error, and tells a failed open from a failed read.
std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open failed: " + std::string(std::strerror(errno)) + ">";
    std::string out;
    // This is half the 128 KiB that the large-transfer test expects of the biggest read request,
    // so a request of that size comes from the kernel's read-ahead and not from this buffer.
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Saved before close, which may overwrite errno.
    int error = n < 0 ? errno : 0;
    close(fd);
    if (error) return "<read failed: " + std::string(std::strerror(error)) + ">";
    return out;
}

// A short write counts as a failure. The result of close counts too, because a FUSE file system
// can report an error there, and close stands first in the expression so that it also runs after a
// failed write.
bool writeFile(const std::string& path, const std::string& contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    return close(fd) == 0 && ok;
}

std::vector<std::string> listDirectory(const std::string& path, int* errorOut = nullptr) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        if (errorOut) *errorOut = errno;
        return names;
    }
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing errno before every call is what tells the two apart below.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
        errno = 0;
    }
    // This must be read before closedir, which may change errno. Names read before an error are
    // still returned.
    if (errorOut) *errorOut = errno;
    closedir(dir);
    return names;
}

// Gives 0 for success, so a call that was expected to fail but did not shows up as 0 against the
// expected code. The call belongs directly in the argument, so that nothing can change errno in
// between.
int errnoOf(int result) { return result < 0 ? errno : 0; }

// Tries the predicate about every 10 ms and once more after the limit, so a change during the last
// sleep still counts and a limit of zero still gets one try.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

class FUSEHostTest : public ::testing::Test {
protected:
    // GTEST_SKIP and FAIL leave this function alone. That is enough when it is the last call of a
    // SetUp, since googletest does not run the test body after a skip or a fatal failure there.
    void mountVolume(std::shared_ptr<MemoryVolume> volume, FUSEHostOptions options = {}) {
        mount_ = std::make_unique<MountedVolume>(std::move(volume), options);
        if (auto error = mount_->start()) {
            // The failed mount is discarded before the reason is looked for, and TearDown then
            // finds a null pointer and has nothing to do.
            mount_.reset();
            if (auto refused = fuseMountRefusedReason()) GTEST_SKIP() << "FUSE is not usable here (" << *refused << ")";
            FAIL() << "the volume could not be mounted: " << *error;
        }
    }
    void SetUp() override { mountVolume(std::make_shared<MemoryVolume>()); }
    void TearDown() override { mount_.reset(); }

    // Like volume(), this needs a mounted volume: mount_ is null after a failed start.
    std::string path(const std::string& relative) const { return mount_->path(relative); }
    MemoryVolume& volume() { return mount_->volume(); }

    std::unique_ptr<MountedVolume> mount_;
};

TEST_F(FUSEHostTest, MountShowsSourceTypeAndOwnership) {
    auto info = mountInfo(mount_->mountpoint());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystemType, "fuse.tolvenmarkfs");
    EXPECT_EQ(info->source, "tolvenmark:" + volume().volumeID().uuid.uuidString());
    // rfind with position 0 can match at the start alone, so this tests for a prefix: "rw,nosuid"
    // would give 0, and "ro" would give npos.
    EXPECT_EQ(info->options.rfind("rw", 0), 0u) << info->options;

    // Added straight to the volume, without a system call, so the stat below has to fetch every
    // attribute through the host.
    auto item = volume().addFile("/", "a.txt", "hello");
    struct stat st {};
    ASSERT_EQ(stat(path("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, item->itemIdentifier());
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, getuid());  // the volume says 0: the mounting user's
    EXPECT_EQ(st.st_gid, getgid());
    ASSERT_EQ(stat(mount_->mountpoint().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(volume().activations.load(), 1);
    EXPECT_EQ(volume().mounts.load(), 1);
}

TEST_F(FUSEHostTest, TheItemTypeDecidesTheFileTypeAndTheModeOnlyThePermissions) {
    // A mode word with a link's type bits, as a server reports for a link it resolved to a file.
    volume().addFile("/", "link-like", "target's bytes", S_IFLNK | 0751);
    struct stat st {};
    // lstat does not follow links, so a wrongly reported link would be seen as one here. The mode
    // word is S_IFLNK | 0751, and 0751 is all that may come through.
    ASSERT_EQ(lstat(path("link-like").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    bool listed = false;
    DIR* dir = opendir(mount_->mountpoint().c_str());
    ASSERT_TRUE(dir) << std::strerror(errno);
    while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name) != "link-like") continue;
        listed = true;
        // The listing carries a file type of its own, apart from the attributes lstat gets, so it
        // is checked separately.
        EXPECT_EQ(entry->d_type, DT_REG);
    }
    closedir(dir);
    EXPECT_TRUE(listed);
    EXPECT_EQ(readFile(path("link-like")), "target's bytes");
}

TEST_F(FUSEHostTest, EverydayFileOperations) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path("d/f"), "hello world"));
    EXPECT_EQ(readFile(path("d/f")), "hello world");

    // dd conv=notrunc seek=10000: a write past the end leaves a zero-filled gap.
    int fd = open(path("d/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XYZ", 3, 10000), 3);
    ASSERT_EQ(close(fd), 0);
    std::string contents = readFile(path("d/f"));
    // The write of 3 bytes at offset 10000 makes the size 10003. The first 11 bytes are the old
    // text, and the gap is 10000 - 11 = 9989 zero bytes.
    ASSERT_EQ(contents.size(), 10003u);
    EXPECT_EQ(contents.substr(0, 11), "hello world");
    EXPECT_EQ(contents.substr(11, 9989), std::string(9989, '\0'));
    EXPECT_EQ(contents.substr(10000), "XYZ");

    ASSERT_EQ(truncate(path("d/f").c_str(), 5), 0);
    EXPECT_EQ(readFile(path("d/f")), "hello");
    ASSERT_EQ(chmod(path("d/f").c_str(), 0600), 0);
    // touch -d 2001-02-03T04:05:06Z
    timespec times[2] = {{981173106, 0}, {981173106, 250000000}};
    // The first entry is the access time and the second the modification time. Their nanoseconds
    // differ, so the checks of st_mtim below would notice if the two were swapped.
    ASSERT_EQ(utimensat(AT_FDCWD, path("d/f").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);

    ASSERT_EQ(rename(path("d/f").c_str(), path("d/g").c_str()), 0);  // mv
    // listDirectory does not filter its names, so this also requires that the mount lists neither
    // "." nor "..".
    EXPECT_EQ(listDirectory(path("d")), std::vector<std::string>{"g"});
    EXPECT_EQ(errnoOf(stat(path("d/f").c_str(), &st)), ENOENT);
    EXPECT_EQ(readFile(path("d/g")), "hello");
    ASSERT_EQ(unlink(path("d/g").c_str()), 0);  // rm
    ASSERT_EQ(rmdir(path("d").c_str()), 0);
    EXPECT_TRUE(listDirectory(mount_->mountpoint()).empty());
    // The listing above went through the kernel; this asks the volume itself, so a removal that
    // never reached it would be noticed.
    EXPECT_EQ(volume().root()->children.size(), 0u);
}

TEST_F(FUSEHostTest, LargeTransfersReachTheVolumeInMebibyteRequests) {
    std::string data(4 << 20, 'q');
    // Marks the first byte of every 4096-byte block with a letter: block 0 gets 'a', block 25 'z',
    // block 26 'a' again. Neighbouring blocks differ, so swapped ones show up when the file is
    // read back.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
    int fd = open(path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
    // The single 4 MiB write has to be split. Equality rules out both larger requests and a split
    // into nothing but smaller ones.
    EXPECT_EQ(volume().largestWrite.load(), 1u << 20);
    EXPECT_EQ(readFile(path("big")), data);
    // Reads come in the kernel's read-ahead windows (128 KiB by default), never page by page.
    EXPECT_GE(volume().largestRead.load(), 128u << 10);
}

TEST_F(FUSEHostTest, StatisticsAreReportedInFourKiBBlocks) {
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount_->mountpoint().c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    // In blocks of 4096 bytes, 10 GiB are 2621440 blocks, 4 GiB are 1048576 and 3 GiB are 786432.
    // Free and available space differ, so mixing up the two fields would fail.
    EXPECT_EQ(st.f_blocks, (10ull << 30) / 4096);
    EXPECT_EQ(st.f_bfree, (4ull << 30) / 4096);
    EXPECT_EQ(st.f_bavail, (3ull << 30) / 4096);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_flag & ST_RDONLY, 0u);
}

TEST_F(FUSEHostTest, LongListingPagesThroughEveryEntryOnce) {
    std::set<std::string> expected;
    for (int i = 0; i < 400; i++) {
        char name[256];
        // Each name has 3 digits, a dash and 180 letters, 184 bytes and so below the limit of 255.
        // The 400 names alone take 73600 bytes, which spreads the listing over several requests.
        std::snprintf(name, sizeof name, "%03d-%s", i, std::string(180, 'x').c_str());
        volume().addFile("/", name, "x");
        expected.insert(name);
    }
    int error = 0;
    auto names = listDirectory(mount_->mountpoint(), &error);
    EXPECT_EQ(error, 0);
    // The set comparison below would hide an entry listed twice, so the plain number of names is
    // compared first.
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // Entries listed with attributes are nodes the kernel can use directly.
    struct stat st {};
    EXPECT_EQ(stat(path(*expected.begin()).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
}

TEST_F(FUSEHostTest, ListingChangedBetweenPagesContinuesFromTheSamePosition) {
    for (int i = 0; i < 200; i++) {
        char name[256];
        std::snprintf(name, sizeof name, "%03d-%s", i, std::string(180, 'y').c_str());
        volume().addFile("/", name, "y");
    }
    DIR* dir = opendir(mount_->mountpoint().c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> seen;
    int count = 0;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        seen.insert(entry->d_name);
        // The file is added after five entries have been handed out, while the rest of the listing
        // is still to be read. Its name sorts after the others, which start with digits.
        if (++count == 5) volume().addFile("/", "zzz-added-later", "z");  // the listing changes mid-way
        // Cleared last, because addFile runs in this process and may itself change errno.
        errno = 0;
    }
    EXPECT_EQ(errno, 0);
    closedir(dir);
    // Whether a name added during a listing appears in it is left open, so 200 and 201 names are
    // both accepted, but none of the original 200 may be missing.
    EXPECT_GE(seen.size(), 200u);
}

TEST_F(FUSEHostTest, RenameFlagsAndReplacementRules) {
    ASSERT_TRUE(writeFile(path("a"), "A"));
    ASSERT_TRUE(writeFile(path("b"), "B"));
    // GNU mv sends RENAME_NOREPLACE: an existing target is refused and both stay.
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, path("a").c_str(), AT_FDCWD, path("b").c_str(), RENAME_NOREPLACE)), EEXIST);
    EXPECT_EQ(readFile(path("a")), "A");
    EXPECT_EQ(readFile(path("b")), "B");
    // From here on the contents "A" travel: a becomes c, and c then replaces b, so b holds "A" for
    // the rest of the test.
    EXPECT_EQ(renameat2(AT_FDCWD, path("a").c_str(), AT_FDCWD, path("c").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(readFile(path("c")), "A");
    EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, path("b").c_str(), AT_FDCWD, path("c").c_str(), RENAME_EXCHANGE)), EINVAL);

    // A plain rename replaces a file.
    ASSERT_EQ(rename(path("c").c_str(), path("b").c_str()), 0);
    EXPECT_EQ(readFile(path("b")), "A");

    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path("full/x"), "x"));
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
    // The refused renames must leave src in place, because the last one still needs it. A
    // directory may replace an empty directory, but not a full one or a file, and a file may not
    // replace a directory.
    EXPECT_EQ(errnoOf(rename(path("src").c_str(), path("full").c_str())), ENOTEMPTY);
    EXPECT_EQ(errnoOf(rename(path("src").c_str(), path("b").c_str())), ENOTDIR);
    EXPECT_EQ(errnoOf(rename(path("b").c_str(), path("empty").c_str())), EISDIR);
    EXPECT_EQ(rename(path("src").c_str(), path("empty").c_str()), 0);
    EXPECT_EQ(readFile(path("full/x")), "x");
}

TEST_F(FUSEHostTest, RemovalErrorsTheKernelLeavesToUs) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path("d/f"), "f"));
    EXPECT_EQ(errnoOf(rmdir(path("d").c_str())), ENOTEMPTY);
    EXPECT_EQ(readFile(path("d/f")), "f");
    // The kinds are crossed here: unlink on a directory and rmdir on a file each have an error of
    // their own, different from that of a missing name.
    EXPECT_EQ(errnoOf(unlink(path("d").c_str())), EISDIR);
    EXPECT_EQ(errnoOf(rmdir(path("d/f").c_str())), ENOTDIR);
    EXPECT_EQ(errnoOf(rmdir(path("missing").c_str())), ENOENT);
    EXPECT_EQ(errnoOf(unlink(path("missing").c_str())), ENOENT);
}

TEST_F(FUSEHostTest, OnlyRegularFilesAndDirectoriesCanBeMade) {
    EXPECT_EQ(errnoOf(mkfifo(path("fifo").c_str(), 0644)), EOPNOTSUPP);
    EXPECT_EQ(errnoOf(symlink("target", path("link").c_str())), EOPNOTSUPP);
    ASSERT_TRUE(writeFile(path("f"), "f"));
    EXPECT_EQ(errnoOf(link(path("f").c_str(), path("hard").c_str())), EOPNOTSUPP);
    // mknod with a regular file type is the one form of node creation that is accepted. Mode 0600
    // has no group or other bits, so a usual umask such as 022 leaves it unchanged.
    EXPECT_EQ(mknod(path("plain").c_str(), S_IFREG | 0600, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("plain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FUSEHostTest, ExtendedAttributes) {
    ASSERT_TRUE(writeFile(path("f"), "f"));
    std::string f = path("f");
    ASSERT_EQ(setxattr(f.c_str(), "user.color", "blue", 4, 0), 0);
    // An empty value is still an attribute: reading it must give length 0, not ENODATA.
    ASSERT_EQ(setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
    EXPECT_EQ(getxattr(f.c_str(), "user.color", nullptr, 0), 4);  // size probe
    char small[2];
    // The value has 4 bytes and the buffer 2. The call must fail instead of returning a shortened
    // value.
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(f.c_str(), "user.color", small, sizeof small))), ERANGE);
    char value[16] = {};
    ASSERT_EQ(getxattr(f.c_str(), "user.color", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(getxattr(f.c_str(), "user.empty", value, sizeof value), 0);
    EXPECT_EQ(errnoOf(setxattr(f.c_str(), "user.color", "red", 3, XATTR_CREATE)), EEXIST);
    EXPECT_EQ(errnoOf(setxattr(f.c_str(), "user.none", "x", 1, XATTR_REPLACE)), ENODATA);

    ssize_t listSize = listxattr(f.c_str(), nullptr, 0);
    // The list holds each name with its terminating zero, which sizeof on a literal includes: 11 +
    // 11 = 22 bytes.
    EXPECT_EQ(listSize, static_cast<ssize_t>(sizeof("user.color") + sizeof("user.empty")));
    char list[64];
    EXPECT_EQ(errnoOf(static_cast<int>(listxattr(f.c_str(), list, 4))), ERANGE);
    ASSERT_EQ(listxattr(f.c_str(), list, sizeof list), listSize);
    // The length is given because the text contains zero bytes; without it the string would end
    // after "user.color".
    EXPECT_EQ(std::string(list, static_cast<size_t>(listSize)), std::string("user.color\0user.empty\0", 22));

    ASSERT_EQ(removexattr(f.c_str(), "user.color"), 0);
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(f.c_str(), "user.color", value, sizeof value))), ENODATA);
    EXPECT_EQ(errnoOf(removexattr(f.c_str(), "user.color")), ENODATA);

    // Other namespaces are not supported (so ls -l asks once per file system, not per file), are
    // answered at once, and never switch xattrs off for the mount.
    for (const char* other : {"security.selinux", "system.posix_acl_access", "system.posix_acl_default", "trusted.x"})
        EXPECT_EQ(errnoOf(static_cast<int>(getxattr(f.c_str(), other, value, sizeof value))), EOPNOTSUPP) << other;
    EXPECT_EQ(errnoOf(setxattr(f.c_str(), "trusted.x", "1", 1, 0)), EOPNOTSUPP);
    // FUSE takes the answer ENOSYS to mean that the file system has no attributes at all and stops
    // asking. A successful read after the refused names shows that this has not happened.
    EXPECT_EQ(getxattr(f.c_str(), "user.empty", value, sizeof value), 0);
}

TEST_F(FUSEHostTest, VolumeErrorsReachTheCaller) {
    volume().addFile("/", "f", "data");
    // An error set for an operation stays until it is set to 0, so it is cleared below before the
    // next operation is tested.
    volume().setFailure("read", EACCES);
    EXPECT_EQ(readFile(path("f")), "<read failed: " + std::string(std::strerror(EACCES)) + ">");
    volume().setFailure("read", 0);
    volume().setFailure("write", ENOSPC);
    int fd = open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The error must come from write itself, which requires that the data goes to the volume at
    // once and is not left in the kernel's cache until later.
    EXPECT_EQ(errnoOf(static_cast<int>(write(fd, "x", 1))), ENOSPC);
    close(fd);
    volume().setFailure("lookup", ENOTCONN);
    struct stat st {};
    // The name has not been used before, so the kernel has no entry for it and must ask the
    // volume.
    EXPECT_EQ(errnoOf(stat(path("other").c_str(), &st)), ENOTCONN);
}

TEST_F(FUSEHostTest, ASecondReplyIsRefused) {
    volume().addFile("/", "f", "twice");
    volume().setMisbehaviour("read", MemoryVolume::Misbehaviour::replyTwice);
    volume().setMisbehaviour("lookup", MemoryVolume::Misbehaviour::replyTwice);
    EXPECT_EQ(readFile(path("f")), "twice");
    // The second call comes right after the first, which may already have woken the reader.
    EXPECT_TRUE(eventually([&] { return mount_->host().statistics().secondRepliesRefused >= 2; }));
    EXPECT_EQ(mount_->host().statistics().droppedRepliesAnsweredEIO, 0u);
}

TEST_F(FUSEHostTest, ADroppedReplyAnswersEIO) {
    volume().addFile("/", "f", "dropped");
    volume().setMisbehaviour("read", MemoryVolume::Misbehaviour::dropReply);
    EXPECT_EQ(readFile(path("f")), "<read failed: " + std::string(std::strerror(EIO)) + ">");
    // A new name makes sure that the kernel sends a lookup, since it already knows "f".
    volume().addFile("/", "g", "g");
    volume().setMisbehaviour("lookup", MemoryVolume::Misbehaviour::dropReply);
    struct stat st {};
    EXPECT_EQ(errnoOf(stat(path("g").c_str(), &st)), EIO);
    EXPECT_GE(mount_->host().statistics().droppedRepliesAnsweredEIO, 2u);
    // The caller may wake with its error before the host has updated its count, so the count is
    // polled.
    EXPECT_TRUE(eventually([&] { return mount_->host().statistics().outstandingRequests == 0; }));
}

TEST_F(FUSEHostTest, KernelCacheInvalidationFromTheVolumesWorker) {
    auto item = volume().addFile("/", "f", "aaaa");
    ASSERT_EQ(readFile(path("f")), "aaaa");
    volume().replaceContents("f", "bbbb");  // same size and time: nothing tells the kernel
    // Still the old text, from the kernel's page cache. This shows that the later "bbbb" is due to
    // the invalidation and not to a fresh read that would have happened anyway.
    EXPECT_EQ(readFile(path("f")), "aaaa");
    // The call is made on another thread and get() waits for it, so the invalidation is over
    // before the file is read again. An empty result means success.
    std::optional<FSError> result = std::async(std::launch::async, [&] {
                                        return volume().setCacheStateForItem(*item, 1, 1, FSKernelCacheAction::changed);
                                    }).get();
    EXPECT_FALSE(result);
    EXPECT_EQ(readFile(path("f")), "bbbb");

    struct stat st {};
    auto gone = volume().addFile("/", "gone", "g");
    // The kernel must know the name before it is removed behind its back, or there would be no
    // entry to invalidate.
    ASSERT_EQ(stat(path("gone").c_str(), &st), 0);
    volume().removeBehindKernel("gone");
    result = std::async(std::launch::async, [&] {
                 return volume().setCacheStateForItem(*gone, 1, 1, FSKernelCacheAction::removed);
             }).get();
    EXPECT_FALSE(result);
    EXPECT_EQ(errnoOf(stat(path("gone").c_str(), &st)), ENOENT);

    // An item the kernel never saw: nothing to drop.
    auto unseen = volume().addFile("/", "unseen", "u");
    EXPECT_FALSE(volume().setCacheStateForItem(*unseen, 1, 1, FSKernelCacheAction::removed));
}

TEST_F(FUSEHostTest, ForgottenNodesAreReclaimed) {
    std::vector<std::shared_ptr<MemoryItem>> items;
    for (int i = 0; i < 20; i++) items.push_back(volume().addFile("/", "f" + std::to_string(i), "x"));
    struct stat st {};
    // The stat makes the kernel look the name up, which raises the lookup count the host keeps for
    // the item until the kernel forgets it.
    for (int i = 0; i < 20; i++) ASSERT_EQ(stat(path("f" + std::to_string(i)).c_str(), &st), 0);
    EXPECT_GE(mount_->host().lookupCount(items[0]->itemIdentifier()), 1u);
    std::ofstream dropCaches("/proc/sys/vm/drop_caches");
    if (!dropCaches) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches to make the kernel forget";
    // The value 2 asks the kernel to free cached directory entries and inodes. endl flushes the
    // stream, so a refused write is already visible in the check that follows.
    dropCaches << "2" << std::endl;
    if (!dropCaches) GTEST_SKIP() << "the kernel refused drop_caches";
    // The kernel sends its forget messages on its own schedule, so the reclaims are waited for.
    // The lookup count is read after that, when it must have dropped to zero.
    EXPECT_TRUE(eventually([&] { return volume().reclaims.load() >= 20; }));
    EXPECT_EQ(mount_->host().lookupCount(items[0]->itemIdentifier()), 0u);
    // A forgotten item is looked up afresh.
    EXPECT_EQ(stat(path("f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, items[0]->itemIdentifier());
}

TEST_F(FUSEHostTest, InhibitedVolumeGetsNoOpenOrClose) {
    ASSERT_TRUE(writeFile(path("f"), "data"));
    EXPECT_EQ(readFile(path("f")), "data");
    EXPECT_EQ(volume().opens.load(), 0);
    EXPECT_EQ(volume().closes.load(), 0);
    // writeFile and readFile open the file once each, which makes at least two.
    EXPECT_GE(volume().cacheModeOpens.load(), 2);
    // The kernel sends the release of a file without making close wait for it, so the number of
    // closes may lag behind for a moment.
    EXPECT_TRUE(eventually([&] { return volume().cacheModeCloses.load() == volume().cacheModeOpens.load(); }));
}

TEST_F(FUSEHostTest, UnmountWhileARequestIsPending) {
    volume().addFile("/", "slow", "slow data");
    volume().setDelay("read", 300ms);
    // Taken before the reader starts, so that every call the reader causes is counted against it.
    int before = volume().dispatched.load();
    auto reader = std::async(std::launch::async, [&] { return readFile(path("slow")); });
    // One further call could be just the lookup of the name, so at least two are awaited before
    // the mount is detached.
    ASSERT_TRUE(eventually([&] { return volume().dispatched.load() > before + 1; }));  // the read is with the volume
    mount_->stop(true);  // detach while the read waits
    EXPECT_EQ(reader.get(), "slow data");
    EXPECT_EQ(mount_->serveResult(), 0);
    EXPECT_EQ(volume().unmounts.load(), 1);
    EXPECT_EQ(volume().deactivations.load(), 1);
    // Read without polling: once stop has returned, no request may be left open.
    EXPECT_EQ(mount_->host().statistics().outstandingRequests, 0u);
    EXPECT_FALSE(mountInfo(mount_->mountpoint()));
}

class OpenCloseVolumeTest : public FUSEHostTest {
protected:
    // With the second argument false, the volume receives opens and closes, which the tests below
    // count.
    void SetUp() override { mountVolume(std::make_shared<MemoryVolume>(false, false)); }
};

TEST_F(OpenCloseVolumeTest, UploadsOnTheCloseAfterWhichNoWriterRemains) {
    volume().addFile("/", "f", "");
    int writer = open(path("f").c_str(), O_WRONLY);
    int both = open(path("f").c_str(), O_RDWR);
    int reader = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(writer, 0);
    ASSERT_GE(both, 0);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(volume().opens.load(), 3);
    ASSERT_EQ(write(writer, "abc", 3), 3);
    // Of the three handles, one open for reading and writing and one for reading are left.
    ASSERT_EQ(close(writer), 0);  // another handle still writes: no upload
    EXPECT_EQ(volume().uploads.load(), 0);
    ASSERT_EQ(close(both), 0);  // the last writer: upload
    EXPECT_EQ(volume().uploads.load(), 1);
    ASSERT_EQ(close(reader), 0);  // a close of a file only read also asks (the volume decides)
    auto kept = volume().closeKeptModes();
    ASSERT_EQ(kept.size(), 3u);
    // The modes still open after each close, in order: the read-write handle and the reader
    // remain, then the reader alone, then nothing.
    EXPECT_EQ(kept[0], FSVolumeOpenModeRead | FSVolumeOpenModeWrite);
    EXPECT_EQ(kept[1], FSVolumeOpenModeRead);
    EXPECT_EQ(kept[2], 0u);
    // This opens and closes the file again, so it has to come after the checks of the counters and
    // kept modes.
    EXPECT_EQ(readFile(path("f")), "abc");
}

TEST_F(OpenCloseVolumeTest, AFailedUploadFailsCloseAndFsync) {
    volume().addFile("/", "f", "");
    volume().setFailure("close", ENOSPC);
    int fd = open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    // The error is set for "close" alone, so getting it from fsync shows that fsync uses the
    // volume's close operation as well.
    EXPECT_EQ(errnoOf(fsync(fd)), ENOSPC);
    // close can report this because the kernel waits for the flush it sends at that point; the
    // later release could not pass an error back.
    EXPECT_EQ(errnoOf(close(fd)), ENOSPC);
    volume().setFailure("close", 0);
    volume().setFailure("open", EACCES);
    EXPECT_EQ(errnoOf(open(path("f").c_str(), O_RDONLY)), EACCES);
}

// Entries the kernel keeps for a minute, so that it never looks a name up again mid-test.
class LongEntriesTest : public FUSEHostTest {
protected:
    void SetUp() override {
        FUSEHostOptions options;
        options.entryTimeout = 60;
        // Attributes last as long as the entries; if they ran out sooner, a request to refresh
        // them could appear among the recorded operations.
        options.attributeTimeout = 60;
        mountVolume(std::make_shared<MemoryVolume>(), options);
    }
};

TEST_F(LongEntriesTest, ARemovalTakesTheItemTheKernelWasGivenUnderTheName) {
    volume().addFile("/", "f", "x");
    ASSERT_TRUE(writeFile(path("made"), "m"));
    ASSERT_EQ(rename(path("f").c_str(), path("g").c_str()), 0);
    std::mutex mutex;
    std::vector<std::string> operations;
    // The observer is called from the host's threads, hence the mutex. It refers to local
    // variables, so it must be taken off again before the test body ends.
    volume().setDispatchObserver([&](const std::string& operation) {
        std::lock_guard lock(mutex);
        operations.push_back(operation);
    });
    // Names given by a lookup and moved by a rename, and a name given by a creation: each is
    // removed without asking the volume to look it up again.
    ASSERT_EQ(unlink(path("g").c_str()), 0);
    ASSERT_EQ(unlink(path("made").c_str()), 0);
    {
        // The lock is held for this block alone, because the next system call waits for an
        // operation whose observer needs the same mutex.
        std::lock_guard lock(mutex);
        // Exactly two entries: a lookup before either removal would show up here as an extra one.
        EXPECT_EQ(operations, (std::vector<std::string>{"remove", "remove"}));
        operations.clear();
    }
    EXPECT_FALSE(volume().itemAtPath("g"));
    EXPECT_FALSE(volume().itemAtPath("made"));
    // A removed name leads nowhere: it is looked up, and is not there.
    EXPECT_EQ(errnoOf(unlink(path("g").c_str())), ENOENT);
    // The same name made again is the new item.
    ASSERT_TRUE(writeFile(path("g"), "y"));
    // Confirms that the new item reached the volume, so that its absence after the unlink means
    // something.
    ASSERT_TRUE(volume().itemAtPath("g"));
    ASSERT_EQ(unlink(path("g").c_str()), 0);
    EXPECT_FALSE(volume().itemAtPath("g"));
    // A folder goes the same way, and only when it is empty.
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path("d/x"), "x"));
    EXPECT_EQ(errnoOf(rmdir(path("d").c_str())), ENOTEMPTY);
    EXPECT_EQ(errnoOf(unlink(path("d").c_str())), EISDIR);
    ASSERT_EQ(unlink(path("d/x").c_str()), 0);
    ASSERT_EQ(rmdir(path("d").c_str()), 0);
    volume().setDispatchObserver(nullptr);
    EXPECT_TRUE(listDirectory(mount_->mountpoint()).empty());
}

class ReadOnlyVolumeTest : public FUSEHostTest {
protected:
    void SetUp() override {
        auto volume = std::make_shared<MemoryVolume>(true);
        // The file is put into the volume before mounting and without the kernel, since the mount
        // itself accepts no changes.
        volume->addFile("/", "f", "read only");
        mountVolume(volume);
    }
};

TEST_F(ReadOnlyVolumeTest, MountsReadOnly) {
    auto info = mountInfo(mount_->mountpoint());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->options.rfind("ro", 0), 0u) << info->options;
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount_->mountpoint().c_str(), &st), 0);
    EXPECT_NE(st.f_flag & ST_RDONLY, 0u);
    // No space is available to write on a read-only volume, whatever is free.
    EXPECT_EQ(st.f_bavail, 0u);
    EXPECT_EQ(readFile(path("f")), "read only");
    EXPECT_EQ(errnoOf(open(path("f").c_str(), O_WRONLY)), EROFS);
    EXPECT_EQ(errnoOf(mkdir(path("d").c_str(), 0755)), EROFS);
    // The file exists, so EROFS can only be about the mount and not about the name.
    EXPECT_EQ(errnoOf(unlink(path("f").c_str())), EROFS);
    EXPECT_EQ(errnoOf(setxattr(path("f").c_str(), "user.x", "1", 1, 0)), EROFS);
}

}  // namespace
