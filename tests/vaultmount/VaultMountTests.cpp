// A vault folder on an SFTP drive, end to end: the mount command serves a real FUSE mount of a
// vault on a private loopback OpenSSH server; what goes through the mount comes back byte for byte,
// and the server's folder holds only vault.json and ciphertext under encrypted names.
// One server and one shared vault mount for the whole process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultNames.h"
#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/accounts/AccountStore.h"
#include "tests/fs/FUSEMount.h"
#include "tests/sftp/SFTPTestSupport.h"
#include "tests/sftpmount/SFTPMountedDrive.h"

using namespace std::chrono_literals;
using CloudCore::Bytes;
using SFTPMountTest::randomBytes;
using SFTPMountTest::readBytes;
using SFTPMountTest::SFTPMountedDrive;
namespace VaultFormat = TolvenmarkVault::VaultFormat;

namespace {



// Writes a whole file through open/write/close in pieces of `piece` bytes; the errno of the first
// failing call, 0 on success (close included: it uploads).
int writeFile(const std::string& path, const Bytes& bytes, std::size_t piece = 1 << 20, int flags = O_TRUNC) {
    // The default flag empties an existing file. A caller that passes O_APPEND replaces that flag,
    // so the old contents stay and the new bytes go after them.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | flags, 0644);
    if (fd < 0) return errno;
    // A short write only moves `done` forward, and the loop sends the rest. With 70000 bytes and a
    // piece of 4096 that makes 17 full writes and a last one of 368 bytes. Empty input skips the
    // loop, so the file is just created and closed.
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t n = std::min(piece, bytes.size() - done);
        ssize_t wrote = write(fd, bytes.data() + done, n);
        if (wrote < 0) {
            // The errno is kept before close, which may set its own.
            int error = errno;
            close(fd);
            return error;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return close(fd) == 0 ? 0 : errno;
}

// Reads [offset, offset + count) with pread; the errno of a failing read, 0 on success.
int readRange(const std::string& path, std::int64_t offset, std::size_t count, Bytes* out) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    Bytes bytes(count);
    std::size_t got = 0;
    while (got < count) {
        // One pread may return less than asked for, so buffer position and file offset both
        // advance by `got` until the range is full.
        ssize_t n = pread(fd, bytes.data() + got, count - got, offset + static_cast<std::int64_t>(got));
        if (n < 0) {
            int error = errno;
            close(fd);
            return error;
        }
        // End of file is no error here: the result is cut to the bytes that were there, and a
        // caller that cares about the length must compare it.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    // `out` is assigned on success alone. After a failed read it keeps what an earlier call put
    // there.
    if (out) *out = std::move(bytes);
    return 0;
}

std::string errnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// The reason to skip a test, or nothing when it can run. Both parts are needed: FUSE for the
// mount, and the Secret Service session for the keys that the tool stores and the mount reads.
std::optional<std::string> environmentMissing() {
    if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) return "FUSE is not usable here (" + *reason + ")";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return std::string("no Secret Service session (run under tests/support/with-keyring.sh)");
    return std::nullopt;
}

// What `tolvenmarkfs vault create` printed: the recovery key and the new account's id.
struct Created {
    std::string recoveryKey;
    // Stays empty when the output has no account line or its id doesn't parse, which SetUp turns
    // into a failure that shows the whole output.
    std::optional<CloudCore::UUID> account;
};

// Finds the account by the start of its line and the recovery key by its shape alone, so other
// lines the command prints don't matter. A field whose line is absent stays empty.
Created parseCreated(const std::string& output) {
    Created created;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string marker = "Vault account: ";
        if (line.rfind(marker, 0) == 0) created.account = CloudCore::UUID::parse(line.substr(marker.size()));
        auto start = line.find_first_not_of(' ');
        // The key's line is four spaces and then 64 characters, 12 of them dashes, which leaves 52
        // others. A blank line gives npos as `start` and can't match. The key is kept with its
        // dashes, just as it was printed.
        if (start == 4 && line.size() == 4 + 64 && std::count(line.begin(), line.end(), '-') == 12)
            created.recoveryKey = line.substr(4);
    }
    return created;
}

constexpr const char* password = "correct horse battery staple";

// Fixture whose static members carry one server folder, one vault and one mount from test to test.
// The tests build on each other's end state, so a test that stops the mount or forgets the key has
// to put both back before it ends.
class VaultMount : public ::testing::Test {
protected:
    // Destroys the drive when the suite ends, while the rest of the process is still intact, and
    // not during the destruction of static objects at exit.
    static void TearDownTestSuite() { drive.reset(); }

    // Runs before each test, but the part after the check of `drive` does its work once: the first
    // test to get there builds the vault and mounts it, and later tests go on with that one.
    void SetUp() override {
        if (auto reason = environmentMissing()) GTEST_SKIP() << *reason;
        REQUIRE_SSHD(server);
        server_ = server;
        if (drive) return;
        remote = server->dataDirectory() + "/vaultmount";
        // Leftovers must go first: `vault create` refuses a folder that already holds a vault.
        std::filesystem::remove_all(remote);
        std::filesystem::create_directories(remote);
        std::string key = SFTPTest::authorizedKey(*server, "ed25519").privateKey;
        // The vault's account doesn't exist yet, so nothing is mounted here. The mount comes at
        // the end of SetUp, when the id of that account is known.
        drive = std::make_unique<SFTPMountedDrive>(server->port(), remote, key, false, SFTPMountedDrive::Deferred{});
        // The vault and its account, made as a user makes them.
        std::string out, err;
        // The tool reads the new password and its repetition from standard input, one per line.
        const std::string typed = std::string(password) + "\n" + password + "\n";
        ASSERT_EQ(drive->runTool({"vault", "create", drive->accountID().uuidString(), "Vault"}, typed, &out, &err), 0)
            << err;
        created = parseCreated(out);
        ASSERT_TRUE(created.account) << out;
        ASSERT_EQ(created.recoveryKey.size(), 64u) << out;
        // The password typed on standard input must not turn up in what the command prints.
        EXPECT_EQ(out.find(password), std::string::npos);
        vaultID = *created.account;
        mountOrSkip();
    }

    // Tells a machine that refuses FUSE mounts, where the test is skipped, from a mount command
    // that failed by itself, where the test fails and shows the command's log. Also used by tests
    // to bring the mount back after a stop or a kill.
    void mountOrSkip() {
        if (!drive->mount(vaultID)) {
            if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())
                GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
            FAIL() << "the mount command did not mount: " << drive->log();
        }
    }

    // The plain view of the vault, through the mount. The vault folder below is the same data as
    // the server keeps it, read straight from the local disk.
    std::string mounted(const std::string& relative) const { return drive->path(relative); }
    // The vault folder's own name is plain on the server; the names below it are encrypted.
    std::string vaultFolder() const { return remote + "/Vault"; }

    // Opened anew on each call over the drive's own container, so the tests look at the same
    // accounts and secrets as the commands they run.
    TolvenmarkSFTP::AccountStore store() const { return TolvenmarkSFTP::AccountStore(drive->container()); }

    // The vault key in the keychain, if any.
    std::optional<Bytes> storedKey() const {
        // Empty both when the vault account is gone and when it has no key, so tests can use the
        // result as the sign of a locked vault.
        auto account = store().account(vaultID);
        if (!account) return std::nullopt;
        auto text = store().credentials(*account).vaultKey;
        if (!text) return std::nullopt;
        return CloudCore::base64Decode(*text);
    }
    // Takes the vault key out of the keychain, leaving the drive's own secrets.
    void forgetKey() const {
        // The account must exist. The whole set of credentials is read, loses one field and is
        // saved again, which is how the private key for the server stays in place.
        auto account = *store().account(vaultID);
        auto credentials = store().credentials(account);
        credentials.vaultKey.reset();
        store().saveCredentials(credentials, account);
    }
    // The helpers below compute names and contents with this key, so call them while the keychain
    // holds the vault's key, not between forgetKey and an unlock.
    TolvenmarkVault::VaultKey vaultKey() const { return TolvenmarkVault::VaultKey(storedKey().value_or(Bytes(32))); }

    // The server-side file that holds a plain path of the vault.
    std::string serverFile(const std::string& plainPath) const {
        // Each part of the path is encrypted by itself and the root "/" is skipped:
        // "/projects/renamed.txt" becomes the vault folder, the encrypted "projects" and the
        // encrypted "renamed.txt". This finds the file because the same name and key give the same
        // encrypted name every time.
        TolvenmarkVault::VaultKey key = vaultKey();
        std::string out = vaultFolder();
        for (const auto& part : std::filesystem::path(plainPath))
            if (part != "/") out += "/" + TolvenmarkVault::VaultNames::encrypt(part.string(), key);
        return out;
    }

    // The plaintext of the server's file of a plain path, decrypted here.
    Bytes serverPlaintext(const std::string& plainPath) const {
        // Goes around the mount: the length of the stored file gives the plain size, its header
        // gives the nonce, and the segments after the header are decrypted from the first one on.
        TolvenmarkVault::VaultKey key = vaultKey();
        Bytes stored = readBytes(serverFile(plainPath));
        auto plain = VaultFormat::plainSize(static_cast<std::int64_t>(stored.size()));
        // A length that no plaintext gives yields empty bytes, which then differ from the contents
        // a test expects.
        if (!plain) return {};
        return VaultFormat::decryptSegments(Bytes(stored.begin() + VaultFormat::headerSize, stored.end()), 0, *plain,
                                            VaultFormat::fileNonce(stored), key);
    }

    // Every entry of the vault folder on the server that is neither vault.json nor a name and file
    // made under the vault key.
    std::vector<std::string> foreignEntries() const {
        // Walks the whole tree below the vault folder. A name has to decrypt under the key, and a
        // regular file must also start with the format's mark and have a possible length; the
        // segments themselves are not decrypted. An empty result is what the tests want.
        TolvenmarkVault::VaultKey key = vaultKey();
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(vaultFolder())) {
            // Compared as a relative path, so just the vault.json at the top is let through. One
            // in a subfolder would be judged like any other entry.
            const auto relative = entry.path().lexically_relative(vaultFolder()).string();
            if (relative == "vault.json") continue;
            if (!TolvenmarkVault::VaultNames::decrypt(entry.path().filename().string(), key)) {
                out.push_back(relative + " (name)");
                // One report per entry is enough, so the contents of a badly named file are not
                // looked at as well.
                continue;
            }
            if (!entry.is_regular_file()) continue;
            Bytes stored = readBytes(entry.path());
            // The length is checked first, since taking four bytes from a shorter file would run
            // past its end.
            if (stored.size() < 4 || Bytes(stored.begin(), stored.begin() + 4) != CloudCore::bytesFrom("TKV1") ||
                !VaultFormat::plainSize(static_cast<std::int64_t>(stored.size())))
                out.push_back(relative + " (contents)");
        }
        return out;
    }

    // Also the sign that the shared setup has begun: SetUp returns early once it is set.
    static std::unique_ptr<SFTPMountedDrive> drive;
    static std::string remote;
    // The account of the vault, not that of the plain SFTP drive it lies on, which is
    // drive->accountID().
    static CloudCore::UUID vaultID;
    // Kept for its recovery key, which later tests type to unlock the vault.
    static Created created;
    // Set again for each test, as every test has a fixture object of its own; gives the host key
    // to compare with.
    TolvenmarkTest::SSHDServer* server_ = nullptr;
};
std::unique_ptr<SFTPMountedDrive> VaultMount::drive;
std::string VaultMount::remote;
CloudCore::UUID VaultMount::vaultID;
Created VaultMount::created;

TEST_F(VaultMount, FilesOfEverySizeComeBackAndTheServerHoldsOnlyCiphertext) {
    ASSERT_EQ(mkdir(mounted("sizes").c_str(), 0755), 0) << errnoText(errno);
    std::map<std::string, Bytes> files;
    // Sizes around the 65536-byte segment: nothing, one byte, one short of a segment, exactly one,
    // and one byte into a second. The 20 MiB file has 320 segments and goes in as 20 writes of 1
    // MiB.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 20u * 1024 * 1024}) {
        const std::string name = "sizes/file-" + std::to_string(size);
        // The size is the seed too, so each file has the same contents on every run.
        files[name] = randomBytes(size, static_cast<unsigned>(size));
        ASSERT_EQ(writeFile(mounted(name), files[name]), 0) << name;
    }
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(readBytes(mounted(name)), bytes) << name;
        Bytes stored = readBytes(serverFile("/" + name));
        EXPECT_EQ(static_cast<std::int64_t>(stored.size()), VaultFormat::cipherSize(static_cast<std::int64_t>(bytes.size())))
            << name;
        // Looks for the first 64 plain bytes in the stored file. A sample that long can't turn up
        // by chance; the files of 0 and 1 byte don't have one and are left out.
        if (bytes.size() >= 64) {
            EXPECT_EQ(std::search(stored.begin(), stored.end(), bytes.begin(), bytes.begin() + 64), stored.end()) << name;
        }
    }
    EXPECT_EQ(foreignEntries(), std::vector<std::string>{});

    // Checks the files again through a new mount, so that names, sizes and contents don't come
    // from what the first mount had in memory.
    ASSERT_TRUE(drive->remount()) << drive->log();
    std::set<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(mounted("sizes")))
        listed.insert("sizes/" + entry.path().filename().string());
    // The equal count together with the lookup of each name below shows that the folder lists
    // these files and no others.
    EXPECT_EQ(listed.size(), files.size());
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(listed.count(name)) << name;
        // The mount must report the plain size, not the longer one of the stored file.
        EXPECT_EQ(std::filesystem::file_size(mounted(name)), bytes.size()) << name;
        EXPECT_EQ(readBytes(mounted(name)), bytes) << name;
    }
}

TEST_F(VaultMount, RandomOffsetWritesAppendsAndTruncatesKeepEveryByte) {
    const std::string path = mounted("edited.bin");
    // `model` is a copy in memory that gets every edit the file gets; the two are compared after
    // each group of edits.
    Bytes model = randomBytes(300000, 1);
    ASSERT_EQ(writeFile(path, model), 0);

    // A fixed seed makes the generator give the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 random(9);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errnoText(errno);
    for (int i = 0; i < 50; ++i) {
        // Offsets reach 399999 while the file starts with 300000 bytes, so a write may begin
        // beyond the end.
        const std::size_t offset = random() % 400000;
        Bytes chunk = randomBytes(1 + random() % 70000, random());
        ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(chunk.size()));
        // Growing the model fills the gap with zeros, as the file system must. With 300000 bytes,
        // a chunk of 10 at offset 350000 makes 350010, and bytes 300000 to 349999 read as zero.
        if (model.size() < offset + chunk.size()) model.resize(offset + chunk.size());
        std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // The file never got shorter than 300000 bytes, so this is a cut. It ends inside a segment:
    // three full ones are 196608 bytes, and 53393 remain in the fourth.
    ASSERT_EQ(ftruncate(fd, 250001), 0);
    model.resize(250001);
    // The edits above all went through one open file, and an upload that fails is reported by this
    // close.
    ASSERT_EQ(close(fd), 0) << errnoText(errno);
    EXPECT_EQ(readBytes(path), model);

    // An append, a truncation by path that grows the file, and one that cuts it.
    Bytes tail = randomBytes(70000, 2);
    // Appends in 18 small writes, which takes the file from 250001 to 320001 bytes. Each must land
    // at the current end, although the earlier ones are not uploaded yet.
    ASSERT_EQ(writeFile(path, tail, 4096, O_APPEND), 0);
    model.insert(model.end(), tail.begin(), tail.end());
    // Works by path, without an open file of the test's own. The 1000 new bytes must read as
    // zeros.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(model.size() + 1000)), 0) << errnoText(errno);
    model.resize(model.size() + 1000, 0);
    EXPECT_EQ(readBytes(path), model);
    // One full segment and a single byte of the next.
    ASSERT_EQ(truncate(path.c_str(), 65537), 0) << errnoText(errno);
    model.resize(65537);

    // Emptied by O_TRUNC and written again.
    const std::string again = mounted("again.bin");
    ASSERT_EQ(writeFile(again, randomBytes(100000, 3)), 0);
    // The new contents are far shorter than the old, so anything left of the 100000 bytes would
    // show in the comparison below.
    ASSERT_EQ(writeFile(again, CloudCore::bytesFrom("short")), 0);

    ASSERT_TRUE(drive->remount()) << drive->log();
    EXPECT_EQ(readBytes(path), model);
    EXPECT_EQ(readBytes(again), CloudCore::bytesFrom("short"));
    EXPECT_EQ(foreignEntries(), std::vector<std::string>{});
}

TEST_F(VaultMount, FoldersAndRenamesKeepNamesEncryptedOnTheServer) {
    ASSERT_EQ(mkdir(mounted("projects").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mounted("projects/inner").c_str(), 0755), 0);
    ASSERT_EQ(writeFile(mounted("projects/inner/notes.txt"), CloudCore::bytesFrom("notes")), 0);
    ASSERT_EQ(writeFile(mounted("projects/Ünïcödé name.txt"), CloudCore::bytesFrom("unicode")), 0);
    // Moves a folder with a file in it, then takes the file out into another folder under a new
    // name in one call.
    ASSERT_EQ(rename(mounted("projects/inner").c_str(), mounted("projects/moved").c_str()), 0) << errnoText(errno);
    ASSERT_EQ(rename(mounted("projects/moved/notes.txt").c_str(), mounted("projects/renamed.txt").c_str()), 0);
    EXPECT_EQ(readBytes(mounted("projects/renamed.txt")), CloudCore::bytesFrom("notes"));
    // rmdir takes an empty folder only, so this also shows that the rename left nothing behind in
    // it.
    ASSERT_EQ(rmdir(mounted("projects/moved").c_str()), 0) << errnoText(errno);
    ASSERT_EQ(writeFile(mounted("projects/doomed"), CloudCore::bytesFrom("x")), 0);
    ASSERT_EQ(unlink(mounted("projects/doomed").c_str()), 0);

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mounted("projects")))
        names.insert(entry.path().filename().string());
    // The exact set: the moved folder and the deleted file are gone, and the name outside ASCII
    // comes back unchanged.
    EXPECT_EQ(names, (std::set<std::string>{"renamed.txt", "Ünïcödé name.txt"}));
    EXPECT_TRUE(std::filesystem::exists(serverFile("/projects/renamed.txt")));
    EXPECT_FALSE(std::filesystem::exists(vaultFolder() + "/projects"));
    // Counted on the server too, where a leftover of the renames or of the deletion would be a
    // third entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(serverFile("/projects")), {}), 2);
    EXPECT_EQ(foreignEntries(), std::vector<std::string>{});
}

TEST_F(VaultMount, AStagedWriteSurvivesAKilledMountCommand) {
    const std::string path = mounted("survivor.txt");
    ASSERT_EQ(writeFile(path, CloudCore::bytesFrom("before")), 0);
    // Opened without O_TRUNC: the six bytes written next replace the six of "before" in place.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "AFTER!", 6, 0), 6);
    drive->kill();  // before the close that would have uploaded it
    // The process behind the mount is gone, so this just frees the descriptor. Its result says
    // nothing about the write.
    close(fd);
    // The server still has the old contents: the new bytes had gone no further than the local
    // staging folder.
    EXPECT_EQ(serverPlaintext("/survivor.txt"), CloudCore::bytesFrom("before"));

    mountOrSkip();
    EXPECT_EQ(readBytes(path), CloudCore::bytesFrom("AFTER!"));
    // The next mount uploads it (at the latest when it is unmounted).
    ASSERT_EQ(drive->stop(), 0) << drive->log();
    // The manifest of waiting writes in the vault's staging folder. It must be gone after a
    // regular stop, when nothing waits for upload any more.
    const auto manifest = drive->container() + "/staging-" + vaultID.uuidString() + "/vault/pending.json";
    EXPECT_FALSE(std::filesystem::exists(manifest));
    EXPECT_EQ(serverPlaintext("/survivor.txt"), CloudCore::bytesFrom("AFTER!"));
    // Leaves the vault mounted for the next test, since SetUp doesn't mount again.
    mountOrSkip();
}

TEST_F(VaultMount, ANewFileWrittenBeforeAKilledMountCommandComesBackWhole) {
    const std::string path = mounted("newborn.txt");
    // O_EXCL makes sure that the file is new. Unlike in the test before, the server has no older
    // version to fall back on, so name and contents must both come from staging.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << errnoText(errno);
    ASSERT_EQ(write(fd, "first words", 11), 11);
    drive->kill();  // before the close that would have uploaded it
    close(fd);

    mountOrSkip();
    EXPECT_EQ(readBytes(path), CloudCore::bytesFrom("first words"));
    ASSERT_EQ(drive->stop(), 0) << drive->log();
    EXPECT_EQ(serverPlaintext("/newborn.txt"), CloudCore::bytesFrom("first words"));
    EXPECT_EQ(foreignEntries(), std::vector<std::string>{});
    mountOrSkip();
}

TEST_F(VaultMount, ATamperedSegmentIsAnIOErrorNeverWrongBytes) {
    // 5 MiB make 80 segments, numbered 0 to 79, so segment 70 exists and is a full one.
    const Bytes data = randomBytes(5 * 1024 * 1024, 5);
    ASSERT_EQ(writeFile(mounted("tampered.bin"), data), 0);
    const std::string stored = serverFile("/tampered.bin");
    Bytes bytes = readBytes(stored);
    constexpr std::int64_t segment = 70;  // plaintext from 4,587,520: beyond the first 4 MiB read
    // Flips one bit, ten bytes into the stored form of segment 70, directly in the server's file.
    bytes[VaultFormat::headerSize + segment * VaultFormat::storedSegmentSize + 10] ^= 0x80;
    {
        std::ofstream out(stored, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The old mount may still hold the sound bytes it wrote, so the damaged file is read through a
    // new one.
    ASSERT_TRUE(drive->remount()) << drive->log();
    Bytes head;
    // Damage in one segment must leave reads elsewhere in the file working.
    ASSERT_EQ(readRange(mounted("tampered.bin"), 0, 1000, &head), 0);
    EXPECT_EQ(head, Bytes(data.begin(), data.begin() + 1000));
    Bytes damaged;
    EXPECT_EQ(readRange(mounted("tampered.bin"), segment * VaultFormat::segmentSize + 5, 100, &damaged), EIO);
    // Reading from the start meets sound data first, but the read must still end in an error and
    // not in a shorter file.
    EXPECT_EQ(readRange(mounted("tampered.bin"), 0, data.size(), &damaged), EIO);
}

TEST_F(VaultMount, CutFilesStillListButEveryReadIsAnIOError) {
    // Sound files placed on the server, then cut there: to lengths no plaintext gives, and to whole
    // segments, the last one while the mount still holds the sound size.
    const Bytes data = randomBytes(200000, 8);
    const std::int64_t header = VaultFormat::headerSize, segment = VaultFormat::storedSegmentSize;
    // 200000 bytes take four segments: three full ones and 3392 bytes. The last cut keeps two full
    // segments, a length that a file of 131072 bytes would also have, so the length by itself
    // doesn't give it away.
    const std::map<std::string, std::int64_t> cuts = {
        {"cut/empty", 0}, {"cut/short", 40}, {"cut/tag", header + segment + 2}, {"cut/segments", header + 2 * segment}};
    // Made on the server and not through the mount, so it needs its encrypted name.
    ASSERT_TRUE(std::filesystem::create_directory(serverFile("/cut")));
    // Writes the data, encrypted here under the vault's key, straight into the server's folder.
    // Without a length the file is whole; with one it is cut to that many stored bytes.
    auto place = [&](const std::string& name, std::optional<std::int64_t> length) {
        Bytes stored = VaultFormat::encrypt(data, vaultKey());
        if (length) stored.resize(static_cast<std::size_t>(*length));
        std::ofstream out(serverFile("/" + name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    };
    place("cut/mounted", std::nullopt);
    for (const auto& [name, length] : cuts) place(name, std::nullopt);
    ASSERT_TRUE(drive->remount()) << drive->log();
    // Makes the mount learn the sound size of 200000 before the file is cut behind its back.
    ASSERT_EQ(std::filesystem::file_size(mounted("cut/mounted")), data.size());

    place("cut/mounted", header + 2 * segment);
    Bytes got;
    EXPECT_EQ(readRange(mounted("cut/mounted"), 0, data.size(), &got), EIO) << got.size() << " bytes read";
    // Offset 150000 lies beyond the 131072 bytes that are left but within the size the mount
    // knows. It must be an error, not an end of file.
    EXPECT_EQ(readRange(mounted("cut/mounted"), 150000, 1000, &got), EIO) << got.size() << " bytes read";

    for (const auto& [name, length] : cuts) place(name, length);
    ASSERT_TRUE(drive->remount()) << drive->log();
    std::set<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(mounted("cut")))
        listed.insert("cut/" + entry.path().filename().string());
    for (const auto& [name, length] : cuts) {
        EXPECT_TRUE(listed.count(name)) << name;
        EXPECT_EQ(readRange(mounted(name), 0, data.size(), &got), EIO) << name << ": " << got.size() << " bytes read";
        // A file that can't be read must still be deletable. It is needed for later tests too:
        // foreignEntries would report the cut files whose length no plaintext gives.
        EXPECT_EQ(unlink(mounted(name).c_str()), 0) << name << ": " << errnoText(errno);
        EXPECT_FALSE(std::filesystem::exists(serverFile("/" + name))) << name;
    }
}

TEST_F(VaultMount, TheVaultDrivePinsTheServersHostKey) {
    // `vault create` gave the vault account the key its connection trusted; without one, the mount pins it.
    ASSERT_EQ(store().account(vaultID)->hostKey, server_->hostKeyText());
    // The pin is removed while no mount is running, so that the next one starts with an account
    // that has no key.
    ASSERT_EQ(drive->stop(), 0) << drive->log();
    store().setHostKey(std::nullopt, vaultID);
    // A folder made on the server is one this mount has never listed: listing it asks the server,
    // which pins the key the connection trusted. (A folder made through the mount is known empty.)
    ASSERT_TRUE(std::filesystem::create_directory(serverFile("/pin-check")));
    mountOrSkip();
    std::error_code error;
    // The form with an error code doesn't throw, so a failure can be shown together with the
    // mount's log.
    std::filesystem::directory_iterator listing(mounted("pin-check"), error);
    ASSERT_FALSE(error) << error.message() << "\n" << drive->log();
    // The mount command is another process and may store the pin a little after it answers the
    // listing, so the account is read again every 20 ms for up to 10 seconds.
    auto end = std::chrono::steady_clock::now() + 10s;
    auto pinned = drive->storedAccount();
    while (!(pinned && pinned->hostKey) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        pinned = drive->storedAccount();
    }
    ASSERT_TRUE(pinned && pinned->hostKey) << drive->log();
    EXPECT_EQ(*pinned->hostKey, server_->hostKeyText());
}

TEST_F(VaultMount, TheVaultAccountSitsBesideTheDrivesOwnWithItsSecretsAndVaultJSON) {
    auto plain = store().account(drive->accountID());
    auto vault = store().account(vaultID);
    ASSERT_TRUE(plain && vault);
    EXPECT_FALSE(plain->vaultFolderID);
    // The vault was created as "Vault"; the account holds the folder's path with a leading slash.
    // The plain drive has no such id, which is what tells the two apart.
    EXPECT_EQ(vault->vaultFolderID, "/Vault");
    EXPECT_EQ(vault->host, plain->host);
    EXPECT_EQ(vault->remoteRoot, plain->remoteRoot);
    // The vault account has its own copy of the private key, so it can connect without the drive's
    // account.
    EXPECT_EQ(store().credentials(*vault).privateKey, store().credentials(*plain).privateKey);
    ASSERT_TRUE(storedKey());
    EXPECT_EQ(storedKey()->size(), 32u);
    EXPECT_TRUE(std::filesystem::is_regular_file(vaultFolder() + "/vault.json"));
    // Exactly read and write for the owner: the comparison covers the bits of group and others as
    // well.
    EXPECT_EQ(std::filesystem::status(vaultFolder() + "/vault.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second vault in the same folder is refused, and no account is added.
    const auto accounts = store().accounts().size();
    std::string out, err;
    // Spelled with a slash this time, it is still the same folder and must be recognised as taken.
    EXPECT_EQ(drive->runTool({"vault", "create", drive->accountID().uuidString(), "/Vault"}, "x\nx\n", &out, &err), 1);
    EXPECT_NE(err.find("That folder already holds a vault. Open it with its password instead."), std::string::npos) << err;
    EXPECT_EQ(store().accounts().size(), accounts);
}

TEST_F(VaultMount, UnlockingWithThePasswordOrTheRecoveryKeyStoresTheSameKey) {
    // Remembered because both ways of unlocking must bring back this very key and not a new one.
    const Bytes key = storedKey().value();
    ASSERT_EQ(drive->stop(), 0);
    forgetKey();
    // Without a key in the keychain the mount command has to fail and say how to go on.
    EXPECT_FALSE(drive->mount(vaultID));
    EXPECT_NE(drive->log().find("This vault is locked on this Mac. Open it in Tolvenmark to unlock it."), std::string::npos);

    std::string out, err;
    EXPECT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, "wrong\n", &out, &err), 1);
    EXPECT_NE(err.find("That password (or recovery key) doesn't unlock this vault."), std::string::npos) << err;
    // A failed unlock must not leave any key behind.
    EXPECT_FALSE(storedKey());
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, std::string(password) + "\n", &out, &err), 0)
        << err;
    EXPECT_EQ(storedKey(), key);

    forgetKey();
    std::string typed = created.recoveryKey;
    // The recovery key is typed in lower case to show that case doesn't matter. The parameter is
    // an unsigned char because tolower is undefined for negative values.
    std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString(), "--recovery-key"}, typed + "\n", &out, &err), 0)
        << err;
    EXPECT_EQ(storedKey(), key);
    mountOrSkip();
}

TEST_F(VaultMount, APasswordChangeKeepsTheRecoveryKeyWorking) {
    const Bytes key = storedKey().value();
    const Bytes before = readBytes(vaultFolder() + "/vault.json");
    std::string out, err;
    // The tool reads the current password, then the new one twice. A wrong current password must
    // leave vault.json as it was, byte for byte.
    EXPECT_EQ(drive->runTool({"vault", "passwd", vaultID.uuidString()}, "wrong\nnew one\nnew one\n", &out, &err), 1);
    EXPECT_EQ(readBytes(vaultFolder() + "/vault.json"), before);
    // Here the current password is right but the two new ones don't match.
    EXPECT_EQ(drive->runTool({"vault", "passwd", vaultID.uuidString()},
                             std::string(password) + "\nnew one\nother\n", &out, &err),
              1);
    EXPECT_NE(err.find("differ"), std::string::npos) << err;
    ASSERT_EQ(drive->runTool({"vault", "passwd", vaultID.uuidString()},
                             std::string(password) + "\nnew one\nnew one\n", &out, &err),
              0)
        << err;
    // A password change rewrites vault.json. The vault key stays the same, as the unlocks below
    // show, so the files need no new encryption.
    EXPECT_NE(readBytes(vaultFolder() + "/vault.json"), before);
    EXPECT_EQ(foreignEntries(), std::vector<std::string>{});  // no temporary file left behind

    forgetKey();
    EXPECT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, std::string(password) + "\n", &out, &err), 1);
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, "new one\n", &out, &err), 0) << err;
    EXPECT_EQ(storedKey(), key);
    forgetKey();
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString(), "--recovery-key"}, created.recoveryKey + "\n",
                             &out, &err),
              0)
        << err;
    EXPECT_EQ(storedKey(), key);
}

TEST_F(VaultMount, ADamagedVaultJSONIsRefusedAndNothingIsWritten) {
    const Bytes config = readBytes(vaultFolder() + "/vault.json");
    const Bytes key = storedKey().value();
    forgetKey();
    // Two kinds of damage: a file cut in half, which is no longer valid JSON, and valid JSON
    // without the rest of the fields.
    for (const Bytes& damaged : {Bytes(config.begin(), config.begin() + static_cast<std::ptrdiff_t>(config.size() / 2)),
                                 CloudCore::bytesFrom("{\"format\": 1}")}) {
        {
            // The inner block closes the stream, and so writes the bytes out, before the tool
            // reads the file.
            std::ofstream out(vaultFolder() + "/vault.json", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        }
        std::string out, err;
        EXPECT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, std::string(password) + "\n", &out, &err), 1);
        EXPECT_NE(err.find("Encrypted data is damaged or was changed: vault.json can't be read"), std::string::npos) << err;
        EXPECT_FALSE(storedKey());
        // The tool must not repair or replace a file it can't read.
        EXPECT_EQ(readBytes(vaultFolder() + "/vault.json"), damaged);
    }
    {
        std::ofstream out(vaultFolder() + "/vault.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(config.data()), static_cast<std::streamsize>(config.size()));
    }
    std::string out, err;
    // Unlocks with the recovery key because the test before changed the password and didn't change
    // it back.
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString(), "--recovery-key"}, created.recoveryKey + "\n",
                             &out, &err),
              0)
        << err;
    EXPECT_EQ(storedKey(), key);
}

// Last: it makes the vault again in its folder, and the fixture goes on with the new one.
TEST_F(VaultMount, AKeyThatDoesNotOpenTheVaultIsRefusedAtMountAndNothingIsWritten) {
    // Everything on the server below the vault folder and in the drive's staging folder, with sizes
    // and times.
    auto snapshot = [&] {
        // Maps each path to its size and time of last change, so a file that is added, removed or
        // rewritten makes two snapshots differ. Folders count with size 0 and their time.
        std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
        for (const auto& root : {vaultFolder(), drive->container() + "/staging-" + vaultID.uuidString()}) {
            // The staging folder may not exist, and the iterator would throw on a missing path.
            if (!std::filesystem::exists(root)) continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                out[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
        }
        return out;
    };
    // Puts any key into the vault's credentials without asking the tool, which would check a
    // password first.
    auto storeKey = [&](const Bytes& key) {
        auto account = *store().account(vaultID);
        auto credentials = store().credentials(account);
        credentials.vaultKey = CloudCore::base64Encode(key);
        store().saveCredentials(credentials, account);
    };
    // One refused mount: it has to fail, name the reason and the exact unlock command in its log,
    // and leave the server's folder and the staging folder as they were.
    auto expectRefused = [&](const std::string& what) {
        const auto before = snapshot();
        EXPECT_FALSE(drive->mount(vaultID)) << what;
        EXPECT_NE(drive->log().find("doesn't open this vault"), std::string::npos) << what << "\n" << drive->log();
        EXPECT_NE(drive->log().find("tolvenmarkfs vault unlock " + vaultID.uuidString()), std::string::npos) << what;
        EXPECT_EQ(snapshot(), before) << what;
    };
    ASSERT_EQ(writeFile(mounted("kept.txt"), CloudCore::bytesFrom("kept")), 0);
    const Bytes key = storedKey().value();
    // Stopped before the snapshots are taken, so that the upload of kept.txt is finished and can't
    // change them.
    ASSERT_EQ(drive->stop(), 0) << drive->log();

    // A key stored for another vault.
    storeKey(randomBytes(32, 11));
    expectRefused("another vault's key");
    // With the right key back, the vault opens and its file is intact, so the refusal did no harm.
    storeKey(key);
    mountOrSkip();
    EXPECT_EQ(readBytes(mounted("kept.txt")), CloudCore::bytesFrom("kept"));
    ASSERT_EQ(drive->stop(), 0) << drive->log();

    // The vault made again in the same folder, on another computer, with a file of its own: this
    // computer still holds the old vault's key.
    std::filesystem::remove_all(vaultFolder());
    std::string out, err;
    const std::string typed = std::string(password) + "\n" + password + "\n";
    // Creates a second account for the same folder. `vaultID` still names the first one, whose
    // stored key belongs to the vault that was just removed.
    ASSERT_EQ(drive->runTool({"vault", "create", drive->accountID().uuidString(), "Vault"}, typed, &out, &err), 0) << err;
    const Created again = parseCreated(out);
    ASSERT_TRUE(again.account) << out;
    // Mounted under the new account, at the same mount point, to put a file into the new vault.
    ASSERT_TRUE(drive->mount(*again.account)) << drive->log();
    ASSERT_EQ(writeFile(mounted("theirs.txt"), CloudCore::bytesFrom("theirs")), 0);
    ASSERT_EQ(drive->stop(), 0) << drive->log();
    expectRefused("the vault made again");

    // Unlocking with the new vault's password stores its key, and the vault mounts.
    ASSERT_EQ(drive->runTool({"vault", "unlock", vaultID.uuidString()}, std::string(password) + "\n", &out, &err), 0)
        << err;
    // The old recovery key went with the old vault. `vaultID` stays: the first account now holds
    // the new vault's key.
    created = again;
    mountOrSkip();
    EXPECT_EQ(readBytes(mounted("theirs.txt")), CloudCore::bytesFrom("theirs"));
}

}  // namespace
