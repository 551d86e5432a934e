// The volume on a real FUSE mount over the local-folder provider, driven through system calls and
// the usual command-line tools.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/fs/FUSEHost.h"
#include "tests/fs/FUSEMount.h"
#include "tests/volume/VolumeFixture.h"

namespace TolvenmarkTests {
namespace {

// Mounts the fixture's volume through a FUSE host that serves on a thread of the test process,
// then works on it with system calls and shell tools. Results are compared on two sides: m names a
// path in the mount, remote the same path in the folder behind it. Hooks on the provider inject
// errors, delays and counters. Host, thread and mount point depend on a fixed order: mount before
// serving, unmount before joining, join before the host is destroyed.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Collects standard output until end of file. The exit status is dropped and a failed popen gives
// an empty string, so callers compare the text itself.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Single quotes keep spaces and shell characters literal; the path itself must not contain a
// single quote.
std::string q(const std::string& path) { return "'" + path + "'"; }

class MountTest : public VolumeTest {
protected:
    TempDir mountDir;
    std::unique_ptr<TolvenmarkFS::FUSEHost> host;
    // Runs host->serve() and reads the host member through this, so it has to be joined before
    // host is reset or replaced.
    std::thread loop;

    void SetUp() override {
        VolumeTest::SetUp();
        // A skip here still leads to TearDown, where unmount finds no host and returns at once.
        if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) GTEST_SKIP() << "FUSE is not usable here: " << *reason;
        if (auto error = mountVolume()) {
            // Asked only after a mount has failed, to tell an environment that forbids mounting
            // from a real failure of the host.
            if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())
                GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
            FAIL() << "the volume could not be mounted: " << *error;
        }
    }

    // Lazy, because a test that returned early on a failed assertion may still hold a file open,
    // and a plain unmount would then be refused as busy.
    void TearDown() override { unmount(true); }

    // Returns nothing on success and the error text on failure. On failure the host is dropped and
    // no thread is started, so a later unmount has nothing to do.
    std::optional<std::string> mountVolume() {
        TolvenmarkFS::FUSEHostOptions options;
        options.mountpoint = mountDir.path.string();
        host = std::make_unique<TolvenmarkFS::FUSEHost>(volume, options);
        if (auto error = host->mount()) {
            host.reset();
            return error->description();
        }
        loop = std::thread([this] { host->serve(); });
        return std::nullopt;
    }

    // Tries the system call first and falls back to fusermount3, which can unmount for a user
    // without the privilege umount2 needs. The join waits for serve to return once the mount is
    // gone; only then is the host destroyed. A second call does nothing.
    void unmount(bool lazy) {
        if (!host) return;
        if (::umount2(mountDir.path.c_str(), lazy ? MNT_DETACH : 0) != 0)
            run("fusermount3 -u " + std::string(lazy ? "-z " : "") + q(mountDir.path));
        if (loop.joinable()) loop.join();
        host.reset();
    }

    // A new volume (read-only or not) over the same folder, mounted in place of the old one.
    void remount(bool readOnly, bool buffersWrites = false) {
        // Not lazy: the mount point is used again straight away, so the caller must have closed
        // its files in the old mount.
        unmount(false);
        makeVolume(readOnly, buffersWrites);
        auto error = mountVolume();
        ASSERT_FALSE(error) << *error;
    }

    std::string m(const std::string& rel) { return (mountDir.path / rel).string(); }
};

TEST_F(MountTest, EverydayCommandsWork) {
    writeFile(remote("hello.txt"), "hello world\n");
    std::filesystem::create_directory(remote("docs"));
    writeFile(remote("docs/a.md"), "# a\n");

    // ls and stat.
    auto listing = output("ls -1a " + q(m("")));
    EXPECT_NE(listing.find("hello.txt"), std::string::npos);
    EXPECT_NE(listing.find("docs"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(m("hello.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 12);
    ASSERT_EQ(::stat(m("docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::stat(m("").c_str(), &st), 0);
    // The FUSE protocol numbers the root node 1, so the 2 seen here is the volume's own identifier
    // showing through.
    EXPECT_EQ(st.st_ino, 2u) << "inode numbers are item identifiers";

    // cat and cp both ways.
    EXPECT_EQ(output("cat " + q(m("hello.txt"))), "hello world\n");
    // 300000 bytes are 73 pages of 4096 and 992 bytes more, so the copies also cover a partly
    // filled last page.
    writeFile(stateDir.path / "local.bin", std::string(300000, 'z'));
    ASSERT_EQ(run("cp " + q((stateDir.path / "local.bin").string()) + " " + q(m("docs/copy.bin"))), 0);
    EXPECT_EQ(readFile(remote("docs/copy.bin")), std::string(300000, 'z'));
    ASSERT_EQ(run("cp " + q(m("docs/copy.bin")) + " " + q((stateDir.path / "back.bin").string())), 0);
    EXPECT_EQ(readFile(stateDir.path / "back.bin"), std::string(300000, 'z'));

    // dd with seek writes in the middle without truncating.
    ASSERT_EQ(run("printf XYZ | dd of=" + q(m("hello.txt")) + " bs=1 seek=6 conv=notrunc"), 0);
    // Offset 6 is the "w": XYZ replaces "wor", and "ld" with the newline stays.
    EXPECT_EQ(readFile(remote("hello.txt")), "hello XYZld\n");
    // Read through the mount as well, where stale cached pages would still show the old text.
    EXPECT_EQ(output("cat " + q(m("hello.txt"))), "hello XYZld\n");

    // truncate, chmod, touch -d.
    ASSERT_EQ(run("truncate -s 5 " + q(m("hello.txt"))), 0);
    EXPECT_EQ(readFile(remote("hello.txt")), "hello");
    ASSERT_EQ(::stat(m("hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(run("chmod 600 " + q(m("hello.txt"))), 0);
    ASSERT_EQ(::stat(remote("hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(run("touch -d '2020-02-03 04:05:06 UTC' " + q(m("hello.txt"))), 0);
    ASSERT_EQ(::stat(m("hello.txt").c_str(), &st), 0);
    // 2020 began at 1577836800; 33 days (2851200 s) and 04:05:06 (14706 s) later is 1580702706.
    EXPECT_EQ(st.st_mtime, 1580702706);
    ASSERT_EQ(::stat(remote("hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1580702706);

    // touch of a new file, mkdir, rm, rmdir.
    ASSERT_EQ(run("touch " + q(m("new.txt"))), 0);
    EXPECT_TRUE(std::filesystem::exists(remote("new.txt")));
    ASSERT_EQ(run("mkdir -p " + q(m("x/y/z"))), 0);
    EXPECT_TRUE(std::filesystem::is_directory(remote("x/y/z")));
    ASSERT_EQ(run("rm " + q(m("new.txt"))), 0);
    EXPECT_FALSE(std::filesystem::exists(remote("new.txt")));
    ASSERT_EQ(run("rmdir " + q(m("x/y/z"))), 0);
    // x still holds y, since rmdir took only z, so this removal has to descend.
    ASSERT_EQ(run("rm -r " + q(m("x"))), 0);
    EXPECT_FALSE(std::filesystem::exists(remote("x")));

    // df reports the statistics.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(m("").c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 4096u);
    EXPECT_GT(vfs.f_blocks, 0u);
    EXPECT_LE(vfs.f_bfree, vfs.f_blocks);
    EXPECT_EQ(run("df " + q(m(""))), 0);
}

TEST_F(MountTest, RenameRules) {
    writeFile(remote("a"), "A");
    writeFile(remote("b"), "B");
    std::filesystem::create_directory(remote("dir"));
    // mv over an existing file.
    ASSERT_EQ(run("mv " + q(m("a")) + " " + q(m("b"))), 0);
    EXPECT_FALSE(std::filesystem::exists(remote("a")));
    EXPECT_EQ(readFile(remote("b")), "A");
    EXPECT_EQ(output("cat " + q(m("b"))), "A");
    // RENAME_NOREPLACE refuses an existing target.
    writeFile(remote("c"), "C");
    // Both names exist, so the flag alone decides: without it this call would replace b, as mv did
    // above.
    EXPECT_EQ(::renameat2(AT_FDCWD, m("c").c_str(), AT_FDCWD, m("b").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(remote("b")), "A");
    // The same flag with a free target succeeds, so it is not simply rejected as unknown.
    EXPECT_EQ(::renameat2(AT_FDCWD, m("c").c_str(), AT_FDCWD, m("dir/c").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(readFile(remote("dir/c")), "C");
    // Both paths exist here too, so EINVAL is about the exchange flag and not about a missing
    // file.
    EXPECT_EQ(::renameat2(AT_FDCWD, m("b").c_str(), AT_FDCWD, m("dir/c").c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL);
    // A directory moves with its contents; the old path is gone.
    ASSERT_EQ(::rename(m("dir").c_str(), m("moved").c_str()), 0);
    EXPECT_EQ(output("cat " + q(m("moved/c"))), "C");
    struct stat st {};
    EXPECT_EQ(::stat(m("dir/c").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountTest, ErrorsReachApplicationsWithTheirCodes) {
    writeFile(remote("f"), "x");
    std::filesystem::create_directories(remote("full/inner"));
    struct stat st {};
    EXPECT_EQ(::stat(m("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open(m("full").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(::rmdir(m("full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(::mkdir(m("full").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    // The volume is writable here, so the refusal concerns the kind of item; the read-only mount
    // answers the same call with EROFS.
    EXPECT_EQ(::symlink("f", m("link").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::link(m("f").c_str(), m("hard").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // f is a regular file, so the path cannot continue below it; ENOENT would be the wrong answer.
    EXPECT_EQ(::open(m("f/x").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // The provider's own codes.
    auto f = m("f");
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The hook throws only when the provider is asked to read. The open therefore succeeds, and
    // the error has to travel back in the reply to the read.
    provider->setHook(Op::read, [](const std::string&) { throw CloudCore::POSIXError(EACCES); });
    int fd = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EACCES);
    ::close(fd);
    provider->setHook(Op::write, [](const std::string&) { throw CloudCore::POSIXError(ENOSPC); });
    fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The error is returned by write itself. On the staging volume, tested last, write succeeds
    // and close reports the failure.
    EXPECT_EQ(::write(fd, "y", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    provider->setHook(Op::createFile, [](const std::string&) { throw CloudCore::POSIXError(EDQUOT); });
    EXPECT_EQ(::open(m("g").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EDQUOT);
    provider->setHook(Op::remove, [](const std::string&) { throw CloudCore::POSIXError(EPERM); });
    EXPECT_EQ(::unlink(f.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // An error path that answered its request a second time would show up in this count.
    EXPECT_EQ(host->statistics().secondRepliesRefused, 0u);
}

TEST_F(MountTest, ReadOnlyAccountRefusesEveryChange) {
    writeFile(remote("f"), "data");
    std::filesystem::create_directory(remote("d"));
    // The fixture's first volume is writable, so a read-only one takes its place; f and d were put
    // straight into the folder behind it.
    remount(true);
    EXPECT_EQ(output("cat " + q(m("f"))), "data");
    struct stat st {};
    ASSERT_EQ(::stat(m("f").c_str(), &st), 0);
    EXPECT_EQ(::open(m("f").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open(m("new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir(m("nd").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink(m("f").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::rmdir(m("d").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::rename(m("f").c_str(), m("g").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::chmod(m("f").c_str(), 0600), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::truncate(m("f").c_str(), 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::symlink("f", m("l").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::setxattr(m("f").c_str(), "user.k", "v", 1, 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(readFile(remote("f")), "data");
    // Counts cannot be negative, so a zero sum means that none of the three was called: the
    // refusals came before the provider.
    EXPECT_EQ(provider->calls(Op::write) + provider->calls(Op::remove) + provider->calls(Op::move), 0);
}

TEST_F(MountTest, ExtendedAttributesLiveInTheMetadataStore) {
    writeFile(remote("f"), "x");
    auto f = m("f");
    ASSERT_EQ(::setxattr(f.c_str(), "user.color", "blue", 4, 0), 0);
    char value[16] = {};
    // A size of 0 asks only for the length, so no buffer is needed.
    EXPECT_EQ(::getxattr(f.c_str(), "user.color", nullptr, 0), 4);
    EXPECT_EQ(::getxattr(f.c_str(), "user.color", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    // Two bytes cannot hold the four of "blue"; the call must fail rather than return a shortened
    // value.
    EXPECT_EQ(::getxattr(f.c_str(), "user.color", value, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::setxattr(f.c_str(), "user.color", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::setxattr(f.c_str(), "user.other", "1", 1, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    char names[64] = {};
    auto n = ::listxattr(f.c_str(), names, sizeof names);
    // Names are listed with their terminating NUL: 10 characters and the NUL make 11. The explicit
    // length keeps that NUL in the expected string.
    EXPECT_EQ(std::string(names, static_cast<size_t>(n)), std::string("user.color\0", 11));
    // An unsupported namespace is told apart from a missing attribute, which gives ENODATA.
    EXPECT_EQ(::getxattr(f.c_str(), "security.selinux", value, sizeof value), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // Attributes follow a rename.
    ASSERT_EQ(::rename(f.c_str(), m("g").c_str()), 0);
    EXPECT_EQ(::getxattr(m("g").c_str(), "user.color", value, sizeof value), 4);
    ASSERT_EQ(::removexattr(m("g").c_str(), "user.color"), 0);
    EXPECT_EQ(::getxattr(m("g").c_str(), "user.color", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountTest, RemoteChangesReachTheKernelAfterARefresh) {
    writeFile(remote("f"), "first");
    writeFile(remote("gone"), "x");
    writeFile(remote("swap"), "file");
    EXPECT_EQ(output("cat " + q(m("f"))), "first");
    struct stat st {};
    // Looks up gone and swap before they change, so the kernel has entries that could go stale.
    ASSERT_EQ(::stat(m("gone").c_str(), &st), 0);
    ASSERT_EQ(::stat(m("swap").c_str(), &st), 0);
    auto oldInode = st.st_ino;

    // Seven bytes in place of five: a stale cached size could cut the text to "secon".
    writeFile(remote("f"), "second!");
    std::filesystem::remove(remote("gone"));
    std::filesystem::remove(remote("swap"));
    std::filesystem::create_directory(remote("swap"));
    volume->refresh("/");
    // Comes after the refresh, which finds the changes, and before the checks, so that they do not
    // run ahead of the kernel's cache being told.
    volume->drainKernelCacheQueue();
    EXPECT_EQ(output("cat " + q(m("f"))), "second!");
    EXPECT_EQ(::stat(m("gone").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::stat(m("swap").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(st.st_ino, oldInode) << "a file replaced by a directory is a new node";
}

TEST_F(MountTest, LookupCountsAndReclaimingFollowTheKernel) {
    writeFile(remote("f"), "x");
    struct stat st {};
    ASSERT_EQ(::stat(m("f").c_str(), &st), 0);
    // Taken after the stat, whose lookup makes the item known to the volume.
    auto item = volume->registeredItem("/f");
    ASSERT_TRUE(item);
    EXPECT_EQ(st.st_ino, item->identifier);
    // At least one, not exactly one, since the kernel may look the same name up more than once.
    EXPECT_GE(host->lookupCount(item->identifier), 1u);
    // Entries listed with attributes are known to the kernel by the same identifiers.
    auto entries = output("ls -i " + q(m("")));
    EXPECT_NE(entries.find(std::to_string(item->identifier) + " f"), std::string::npos) << entries;
}

TEST_F(MountTest, ConcurrentReadersOfOneFile) {
    std::string data;
    // The letters repeat every 26 bytes, so the content at an offset reveals its position within
    // that cycle.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
    writeFile(remote("big"), data);
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 24; ++t)
        readers.emplace_back([&, t] {
            int fd = ::open(m("big").c_str(), O_RDONLY);
            if (fd < 0) return;
            std::string buf(1000, '\0');
            // The largest offset is 23 * 12345 = 283935, so 1000 bytes always fit in the 300000.
            // 12345 leaves 21 when divided by 26, which gives the 24 readers 24 different starting
            // letters: a reply delivered to the wrong reader would not match.
            off_t offset = (t * 12345) % 290000;
            if (::pread(fd, buf.data(), buf.size(), offset) == 1000 && buf == data.substr(offset, 1000)) ++good;
            ::close(fd);
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(good.load(), 24);
}

TEST_F(MountTest, UnmountWhileWorkIsUnderWayRepliesOnce) {
    writeFile(remote("slow"), "x");
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because the hook may run on several threads and each needs to wait on the same gate.
    auto gate = release.get_future().share();
    std::atomic<bool> once{false};
    provider->setHook(Op::list, [&, gate](const std::string&) {
        // A promise accepts a value only once and throws on a second try, so just the first
        // listing reports its arrival.
        if (!once.exchange(true)) entered.set_value();
        gate.wait();
    });
    // The stat blocks until the provider answers, so it needs a thread of its own.
    std::thread caller([&] {
        struct stat st {};
        ::stat(m("slow").c_str(), &st);
    });
    // Without this wait the mount could be detached before the request had reached the provider.
    entered.get_future().wait();
    // Detach the mount while the lookup waits on the provider, then let the provider answer.
    ASSERT_EQ(::umount2(mountDir.path.c_str(), MNT_DETACH) == 0 || run("fusermount3 -u -z " + q(mountDir.path)) == 0,
              true);
    // Must precede both joins: the hook holds the request until the gate opens.
    release.set_value();
    caller.join();
    if (loop.joinable()) loop.join();
    EXPECT_EQ(host->statistics().secondRepliesRefused, 0u);
    // Read after the serving loop has ended: the held request must have been completed even though
    // its mount was gone.
    EXPECT_EQ(host->statistics().outstandingRequests, 0u);
    // With no host left, the unmount in TearDown does nothing.
    host.reset();
}

TEST_F(MountTest, StagingVolumeUploadsAtTheLastClose) {
    remount(false, true);
    std::atomic<int> flushes{0};
    provider->setHook(Op::flush, [&](const std::string&) { ++flushes; });
    int fd = ::open(m("staged").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // A second descriptor on the same file, so that closing it is not yet the last close.
    int reader = ::open(m("staged").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(reader);
    // Taken after the reader has closed, so a flush caused by that close cannot satisfy the check
    // below.
    int before = flushes.load();
    ASSERT_EQ(::close(fd), 0);
    EXPECT_GT(flushes.load(), before);
    // A failed upload reaches the closing application.
    provider->setHook(Op::flush, [](const std::string&) { throw CloudCore::POSIXError(EIO, "upload failed"); });
    fd = ::open(m("staged").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Succeeds although the upload is going to fail, because the byte is only staged so far.
    ASSERT_EQ(::write(fd, "d", 1), 1);
    // Linux releases the descriptor even when close reports an error, so it is not closed again.
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace TolvenmarkTests
