#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/AtomicFile.h"
#include "core/KeychainStore.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/AccountsFileError.h"
#include "core/accounts/CredentialStoreError.h"
#include "core/accounts/SFTPProviderError.h"

extern char** environ;

using namespace TolvenmarkSFTP;
using CloudCore::UUID;
namespace fs = std::filesystem;
namespace Keychain = CloudCore::KeychainStore;

namespace {

SFTPAccount makeAccount(const std::string& name, std::optional<std::string> hostKey = std::nullopt) {
    return SFTPAccount(UUID::random(), name, "fileserver", 22, "me", SFTPAccount::AuthMethod::password, "/home/me",
                       std::move(hostKey), CloudCore::dates::fromSecondsSinceReferenceDate(787986000.5), false);
}

std::string readText(const fs::path& path) { return CloudCore::readWholeFile(path).value_or("<missing>"); }

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<UUID> ids(const std::vector<SFTPAccount>& accounts) {
    std::vector<UUID> out;
    for (const auto& a : accounts) out.push_back(a.id);
    return out;
}

class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tm-accounts.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "container";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    AccountStore store() const { return AccountStore(dir_); }

    fs::path root_;
    fs::path dir_;
};

bool keychainAvailable() {
    auto [status, data] = Keychain::lookup("tech.vellacorde.tolvenmark.test.probe", "sftp",
                                           std::string(CloudCore::SharedContainer::keychainAccessGroup));
    return status == Keychain::errSecSuccess || status == Keychain::errSecItemNotFound;
}

#define REQUIRE_KEYRING()                                                                                         \
    if (!keychainAvailable())                                                                                     \
    GTEST_SKIP() << "No unlocked Secret Service: run the tests under tests/support/with-keyring.sh"

std::optional<std::string> item(const std::string& service) {
    auto bytes = Keychain::data(service, "sftp", std::string(CloudCore::SharedContainer::keychainAccessGroup));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

TEST_F(AccountStoreTest, MissingFileReadsEmptyAndReadingCreatesNothing) {
    auto s = store();
    EXPECT_EQ(s.fileURL(), dir_ / "accounts.json");
    EXPECT_EQ(s.load(), AccountsFile());
    EXPECT_TRUE(s.accounts().empty());
    EXPECT_FALSE(s.account(UUID::random()));
    EXPECT_FALSE(s.selectedAccount());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AccountStoreTest, UpsertAppendsReplacesAndSelects) {
    auto s = store();
    auto a = makeAccount("A"), b = makeAccount("B");
    ::mode_t previous = ::umask(022);  // the usual umask: it must not widen the new folder
    s.upsert(a, false);
    ::umask(previous);
    EXPECT_EQ(s.load(), AccountsFile(a.id, {a}));  // nothing was selected, so A is
    struct stat info {};
    ASSERT_EQ(::stat(s.fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The store was the first to make the shared folder: owner-only.
    ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    s.upsert(b, false);
    EXPECT_EQ(ids(s.accounts()), (std::vector<UUID>{a.id, b.id}));
    EXPECT_EQ(s.selectedAccount(), a);

    auto renamed = a;
    renamed.displayName = "A2";
    s.upsert(renamed, true);
    EXPECT_EQ(s.accounts(), (std::vector<SFTPAccount>{renamed, b}));  // replaced in place
    s.upsert(b, true);
    EXPECT_EQ(s.selectedAccount(), b);
    EXPECT_EQ(s.account(a.id), renamed);
}

TEST_F(AccountStoreTest, UpsertKeepsThePinOnlyForTheSameServer) {
    struct Case {
        const char* what;
        std::function<void(SFTPAccount&)> edit;
        std::optional<std::string> expected;
    };
    const std::string pinned = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPinned";
    const Case cases[] = {
        {"same server", [](SFTPAccount& a) { a.displayName = "renamed"; }, pinned},
        {"other port", [](SFTPAccount& a) { a.port = 2222; }, std::nullopt},
        {"other host", [](SFTPAccount& a) { a.host = "elsewhere"; }, std::nullopt},
        {"host differing in case", [](SFTPAccount& a) { a.host = "FileServer"; }, std::nullopt},
        {"new key given", [](SFTPAccount& a) { a.hostKey = "ssh-ed25519 AAAANew"; }, std::string("ssh-ed25519 AAAANew")},
    };
    for (const auto& c : cases) {
        auto s = store();
        auto a = makeAccount("A", pinned);
        s.save(AccountsFile(std::nullopt, {a}));
        auto edited = a;
        edited.hostKey.reset();
        c.edit(edited);
        s.upsert(edited, false);
        EXPECT_EQ(s.account(a.id)->hostKey, c.expected) << c.what;
    }
}

TEST_F(AccountStoreTest, RemoveMovesTheSelectionToTheFirstRemaining) {
    auto s = store();
    auto a = makeAccount("A"), b = makeAccount("B"), c = makeAccount("C");
    s.save(AccountsFile(b.id, {a, b, c}));
    s.remove(b.id);
    EXPECT_EQ(s.load(), AccountsFile(a.id, {a, c}));
    s.remove(c.id);  // not selected: selection stays
    EXPECT_EQ(s.load(), AccountsFile(a.id, {a}));
    s.remove(UUID::random());  // in no record: no error
    EXPECT_EQ(s.load(), AccountsFile(a.id, {a}));
    s.remove(a.id);
    EXPECT_EQ(s.load(), AccountsFile());

    fs::remove(s.fileURL());
    s.remove(UUID::random());  // no file: an empty list is written
    EXPECT_TRUE(fs::exists(s.fileURL()));
    EXPECT_EQ(s.load(), AccountsFile());
}

TEST_F(AccountStoreTest, SelectAndSetHostKeyRefuseUnknownAccounts) {
    auto s = store();
    s.select(std::nullopt);  // clears and writes, even with no accounts
    EXPECT_TRUE(fs::exists(s.fileURL()));

    auto a = makeAccount("A"), b = makeAccount("B", "ssh-rsa AAAAB");
    s.save(AccountsFile(std::nullopt, {a, b}));
    const std::string before = readText(s.fileURL());
    try {
        s.select(UUID::random());
        ADD_FAILURE() << "selected an unknown account";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.kind(), SFTPProviderError::Kind::invalidConfiguration);
        EXPECT_EQ(e.description(), "Unknown account selection");
    }
    try {
        s.setHostKey(std::string("ssh-ed25519 AAAA"), UUID::random());
        ADD_FAILURE() << "pinned an unknown account";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.kind(), SFTPProviderError::Kind::invalidConfiguration);
        EXPECT_EQ(e.description(), "Unknown account");
    }
    EXPECT_EQ(readText(s.fileURL()), before);

    s.select(b.id);
    EXPECT_EQ(s.selectedAccount(), b);
    s.setHostKey(std::string("ssh-ed25519 AAAAPin"), a.id);
    s.setHostKey(std::nullopt, b.id);
    auto pinnedA = a;
    pinnedA.hostKey = "ssh-ed25519 AAAAPin";
    auto clearedB = b;
    clearedB.hostKey.reset();
    EXPECT_EQ(s.load(), AccountsFile(b.id, {pinnedA, clearedB}));
    s.select(std::nullopt);
    EXPECT_FALSE(s.load().selectedAccountID);
}

TEST_F(AccountStoreTest, PinningFromTheMountNeverReplacesAKey) {
    auto s = store();
    auto a = makeAccount("A"), b = makeAccount("B");
    s.save(AccountsFile(b.id, {a, b}));
    // The host application edits A while the drive is mounted; the pin keeps that edit.
    auto edited = a;
    edited.displayName = "Edited";
    AccountStore(dir_).upsert(edited, false);
    const std::string before = readText(s.fileURL());
    EXPECT_FALSE(s.pinHostKeyIfAbsent("", a.id));
    EXPECT_EQ(readText(s.fileURL()), before);
    EXPECT_TRUE(s.pinHostKeyIfAbsent("ssh-ed25519 AAAAFirst", a.id));
    EXPECT_FALSE(s.pinHostKeyIfAbsent("ssh-ed25519 AAAASecond", a.id));
    auto stored = s.account(a.id);
    EXPECT_EQ(stored->hostKey, "ssh-ed25519 AAAAFirst");
    EXPECT_EQ(stored->displayName, "Edited");
    EXPECT_EQ(s.load().selectedAccountID, b.id);
    EXPECT_FALSE(s.account(b.id)->hostKey);
    try {
        s.pinHostKeyIfAbsent("ssh-ed25519 AAAA", UUID::random());
        ADD_FAILURE() << "pinned an unknown account";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.description(), "Unknown account");
    }
}

TEST_F(AccountStoreTest, WrittenFileIsSortedPrettyJSONOwnerOnly) {
    auto s = store();
    fs::create_directories(dir_);
    auto a = makeAccount("A");
    a.kind = SFTPAccount::Kind::sftp;
    writeText(s.fileURL(), "{\"accounts\":[]}");
    fs::permissions(s.fileURL(), fs::perms(0644));
    mode_t old = ::umask(0);
    s.upsert(a, true);
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(s.fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string text = readText(s.fileURL());
    EXPECT_EQ(text, AccountsFile(a.id, {a}).encoded());
    EXPECT_LT(text.find("\"accounts\" : ["), text.find("\"selectedAccountID\" : \"" + a.id.uuidString() + "\""));
    EXPECT_NE(text.find("\"createdAt\" : 787986000.5"), std::string::npos);
    // Only the file and its lock file: no temporary files are left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"accounts.json", "accounts.json.lock"}));
}

TEST_F(AccountStoreTest, BadFilesAreReportedAndNeverOverwritten) {
    auto good = makeAccount("Good");
    std::string goodText = AccountsFile(std::nullopt, {good}).encoded();
    const std::pair<const char*, std::string> cases[] = {
        {"corrupt", "this is not JSON"},
        {"empty", ""},
        {"truncated", goodText.substr(0, goodText.size() / 2)},
        {"wrong type", "{\"accounts\" : {\"id\" : 1}}"},
        {"no accounts key", "{\"selectedAccountID\" : \"" + good.id.uuidString() + "\"}"},
        {"unknown kind", [&] {
             auto j = AccountsFile(std::nullopt, {good}).toJSON();
             j["accounts"][0]["kind"] = "oneDrive";
             return j.dump();
         }()},
        {"port as text", [&] {
             auto j = AccountsFile(std::nullopt, {good}).toJSON();
             j["accounts"][0]["port"] = "22";
             return j.dump();
         }()},
    };
    const UUID orphan = UUID::random();
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto s = store();
        fs::create_directories(dir_ / ("staging-" + orphan.uuidString()));
        writeText(dir_ / ("staging-" + orphan.uuidString()) / "unsent", "data not yet uploaded");
        writeText(s.fileURL(), text);
        try {
            s.load();
            ADD_FAILURE() << "loaded";
        } catch (const AccountsFileError& e) {
            EXPECT_NE(e.description().find(s.fileURL().string()), std::string::npos) << e.description();
        }
        EXPECT_THROW(s.accounts(), AccountsFileError);
        EXPECT_THROW(s.account(good.id), AccountsFileError);
        EXPECT_THROW(s.selectedAccount(), AccountsFileError);
        EXPECT_THROW(s.upsert(makeAccount("New"), true), AccountsFileError);
        EXPECT_THROW(s.remove(orphan), AccountsFileError);
        EXPECT_THROW(s.select(std::nullopt), AccountsFileError);
        EXPECT_THROW(s.setHostKey(std::string("k"), good.id), AccountsFileError);
        EXPECT_EQ(s.pruneOrphanedLocalData(), 0);
        EXPECT_EQ(readText(s.fileURL()), text);
        EXPECT_TRUE(fs::exists(dir_ / ("staging-" + orphan.uuidString()) / "unsent"));
    }

    // A folder where the file should be, and (when not running as root) a file that can't be read.
    auto s = store();
    fs::remove(s.fileURL());
    fs::create_directory(s.fileURL());
    EXPECT_THROW(s.load(), AccountsFileError);
    fs::remove(s.fileURL());
    if (::geteuid() != 0) {
        writeText(s.fileURL(), goodText);
        fs::permissions(s.fileURL(), fs::perms::none);
        EXPECT_THROW(s.load(), AccountsFileError);
        EXPECT_THROW(s.upsert(makeAccount("New"), true), AccountsFileError);
        fs::permissions(s.fileURL(), fs::perms::owner_read);
        EXPECT_EQ(s.accounts(), std::vector<SFTPAccount>{good});
    }
}

TEST_F(AccountStoreTest, FailedWriteKeepsTheOldFile) {
    auto s = store();
    auto a = makeAccount("A");
    s.upsert(a, true);
    const std::string before = readText(s.fileURL());
    // A file-size limit below the new file's size makes the write fail (also for root).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(s.upsert(makeAccount("B"), true), CloudCore::POSIXError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(readText(s.fileURL()), before);
}

TEST_F(AccountStoreTest, ConcurrentWritersInThreadsLoseNothing) {
    auto pinned = makeAccount("Pinned");
    store().save(AccountsFile(std::nullopt, {pinned}));
    constexpr int kThreads = 4, kEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            AccountStore own(dir_);  // a separate value, as another program would have
            for (int i = 0; i < kEach; ++i) own.upsert(makeAccount("T" + std::to_string(t) + "-" + std::to_string(i)), false);
        });
    threads.emplace_back([this, id = pinned.id] {
        AccountStore own(dir_);
        for (int i = 0; i < kEach; ++i) own.setHostKey("ssh-ed25519 KEY" + std::to_string(i), id);
    });
    for (auto& t : threads) t.join();
    auto accounts = store().accounts();
    EXPECT_EQ(accounts.size(), 1u + kThreads * kEach);
    EXPECT_EQ(store().account(pinned.id)->hostKey, "ssh-ed25519 KEY" + std::to_string(kEach - 1));
}

TEST_F(AccountStoreTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    store().save(AccountsFile());
    constexpr int kEach = 15;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        AccountStore own(dir_);
        for (int i = 0; i < kEach; ++i) {
            try {
                own.upsert(makeAccount("child-" + std::to_string(i)), false);
            } catch (...) {
                ++failures;
            }
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    for (int i = 0; i < kEach; ++i) store().upsert(makeAccount("parent-" + std::to_string(i)), false);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(store().accounts().size(), 2u * kEach);
}

TEST_F(AccountStoreTest, EntriesBelongToAccountsByPrefixAndUUID) {
    const UUID id = *UUID::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    const std::string lower = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    const std::pair<std::string, std::optional<UUID>> cases[] = {
        {"metadata-" + id.uuidString() + ".sqlite", id},
        {"metadata-" + id.uuidString() + ".sqlite-wal", id},
        {"status-" + id.uuidString() + ".json", id},
        {"staging-" + lower, id},
        {"uploads-" + id.uuidString() + ".json", id},
        {"retry-" + id.uuidString(), id},
        {"retry-" + id.uuidString().substr(0, 35), std::nullopt},
        {"retry-" + std::string(36, 'x'), std::nullopt},
        {"cache-" + id.uuidString(), std::nullopt},
        {"accounts.json", std::nullopt},
        {"accounts.json.lock", std::nullopt},
        {id.uuidString(), std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(AccountStore::accountOfEntry(name), expected) << name;
}

TEST_F(AccountStoreTest, LocalDataRemovalAndPruning) {
    auto s = store();
    auto kept = makeAccount("Kept");
    const UUID gone = UUID::random();
    fs::create_directories(dir_);
    auto makeEntries = [&](const UUID& id, bool lowerCase) {
        std::string text = id.uuidString();
        if (lowerCase) std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        for (const char* f : {"metadata-%.sqlite", "metadata-%.sqlite-wal", "status-%.json", "uploads-%.json", "retry-%"}) {
            std::string name = f;
            name.replace(name.find('%'), 1, text);
            writeText(dir_ / name, "x");
        }
        fs::create_directories(dir_ / ("staging-" + text) / "vault");
        writeText(dir_ / ("staging-" + text) / "vault" / "pending.json", "[]");
    };
    makeEntries(kept.id, false);
    makeEntries(gone, true);
    writeText(dir_ / "retry-short", "x");
    writeText(dir_ / "notes.txt", "x");
    // A staging entry that is a symbolic link: the link goes, never what it points at.
    fs::create_directories(root_ / "outside");
    writeText(root_ / "outside" / "precious", "x");
    const UUID linked = UUID::random();
    fs::create_directory_symlink(root_ / "outside", dir_ / ("staging-" + linked.uuidString()));

    // No accounts file: nothing can be known to be orphaned, nothing is removed.
    EXPECT_EQ(s.pruneOrphanedLocalData(), 0);
    EXPECT_TRUE(fs::exists(dir_ / ("staging-" + kept.id.uuidString())));
    EXPECT_TRUE(fs::exists(dir_ / "retry-short"));

    s.upsert(kept, true);
    EXPECT_EQ(s.pruneOrphanedLocalData(), 7);  // six entries of `gone` and the link
    EXPECT_TRUE(fs::exists(root_ / "outside" / "precious"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string k = kept.id.uuidString();
    EXPECT_EQ(names, (std::vector<std::string>{"accounts.json", "accounts.json.lock", "metadata-" + k + ".sqlite",
                                               "metadata-" + k + ".sqlite-wal", "notes.txt", "retry-" + k, "retry-short",
                                               "staging-" + k, "status-" + k + ".json", "uploads-" + k + ".json"}));

    s.removeLocalData(kept.id);
    names.clear();
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"accounts.json", "accounts.json.lock", "notes.txt", "retry-short"}));
    s.removeLocalData(UUID::random());  // nothing of it: nothing happens
    AccountStore(root_ / "missing").removeLocalData(kept.id);  // no directory: nothing happens
}

TEST_F(AccountStoreTest, DefaultDirectoryIsTheSharedContainer) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    auto directory = AccountStore::defaultDirectory();
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(directory, root_ / std::string(CloudCore::SharedContainer::appGroupID));
    EXPECT_TRUE(fs::is_directory(directory));
}

// ---- Secrets in the Secret Service ----

TEST_F(AccountStoreTest, CredentialsUseTheFiveServicesAndReplaceTheOldSet) {
    REQUIRE_KEYRING();
    auto s = store();
    auto a = makeAccount("A");
    const std::string u = a.id.uuidString();
    s.saveCredentials(SFTPCredentials("pw", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n", "phrase", "token", "dmF1bHQ="), a);
    EXPECT_EQ(item("tech.vellacorde.tolvenmark.sftp.password." + u), "pw");
    EXPECT_EQ(item("tech.vellacorde.tolvenmark.sftp.privatekey." + u), "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n");
    EXPECT_EQ(item("tech.vellacorde.tolvenmark.sftp.passphrase." + u), "phrase");
    EXPECT_EQ(item("tech.vellacorde.tolvenmark.google.refreshtoken." + u), "token");
    EXPECT_EQ(item("tech.vellacorde.tolvenmark.vault.key." + u), "dmF1bHQ=");
    auto read = s.credentials(a);
    EXPECT_EQ(read.password, "pw");
    EXPECT_EQ(read.passphrase, "phrase");
    EXPECT_EQ(read.refreshToken, "token");
    EXPECT_EQ(read.vaultKey, "dmF1bHQ=");

    // A password alone afterwards: every other item is gone.
    s.saveCredentials(SFTPCredentials("new pw"), a);
    read = s.credentials(a);
    EXPECT_EQ(read.password, "new pw");
    EXPECT_FALSE(read.privateKey || read.passphrase || read.refreshToken || read.vaultKey);
    EXPECT_FALSE(item("tech.vellacorde.tolvenmark.sftp.privatekey." + u));

    // Bytes that are not UTF-8 read as absent.
    const auto group = std::string(CloudCore::SharedContainer::keychainAccessGroup);
    ASSERT_EQ(Keychain::set(CloudCore::Bytes{0xC3, 0x28}, "tech.vellacorde.tolvenmark.sftp.passphrase." + u, "sftp", group), 0);
    EXPECT_FALSE(s.credentials(a).passphrase);

    // Two accounts' refresh tokens share the prefix and stay apart.
    auto g = SFTPAccount::googleDrive(UUID::random(), "G", "g@x", "c", false);
    auto d = SFTPAccount::dropbox(UUID::random(), "D", "d@x", "k", false);
    s.saveCredentials(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, "google-token"), g);
    s.saveCredentials(SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, "dropbox-token"), d);
    EXPECT_EQ(s.credentials(g).refreshToken, "google-token");
    EXPECT_EQ(s.credentials(d).refreshToken, "dropbox-token");

    // Secrets never reach the accounts file.
    s.upsert(a, true);
    EXPECT_EQ(readText(s.fileURL()).find("new pw"), std::string::npos);

    s.deleteCredentials(g.id);
    EXPECT_FALSE(s.credentials(g).refreshToken);
    EXPECT_EQ(s.credentials(d).refreshToken, "dropbox-token");
    s.deleteCredentials(d.id);
}

TEST_F(AccountStoreTest, RemoveDeletesSecretsAndLocalFiles) {
    REQUIRE_KEYRING();
    auto s = store();
    auto a = makeAccount("A"), b = makeAccount("B");
    s.upsert(a, true);
    s.upsert(b, false);
    s.saveCredentials(SFTPCredentials("a-pw"), a);
    s.saveCredentials(SFTPCredentials("b-pw"), b);
    writeText(dir_ / ("metadata-" + a.id.uuidString() + ".sqlite"), "x");
    writeText(dir_ / ("metadata-" + b.id.uuidString() + ".sqlite"), "x");
    s.remove(a.id);
    EXPECT_FALSE(s.credentials(a).password);
    EXPECT_FALSE(fs::exists(dir_ / ("metadata-" + a.id.uuidString() + ".sqlite")));
    EXPECT_EQ(s.credentials(b).password, "b-pw");
    EXPECT_TRUE(fs::exists(dir_ / ("metadata-" + b.id.uuidString() + ".sqlite")));
    // An id in no record still has its secrets deleted.
    auto stray = makeAccount("Stray");
    s.saveCredentials(SFTPCredentials("stray"), stray);
    s.remove(stray.id);
    EXPECT_FALSE(s.credentials(stray).password);
    s.deleteCredentials(b.id);
}

TEST_F(AccountStoreTest, VaultPasswordsAreSynchronizableWithAPlainFallback) {
    REQUIRE_KEYRING();
    auto s = store();
    const std::string vault = "sftp://me@fileserver:22/home/me/Vault-" + UUID::random().uuidString();
    const std::string service = std::string(AccountStore::vaultPasswordService) + vault;
    const auto group = std::string(CloudCore::SharedContainer::keychainAccessGroup);
    EXPECT_FALSE(s.vaultPassword(vault));
    EXPECT_TRUE(s.saveVaultPassword("correct horse", vault));
    EXPECT_EQ(s.vaultPassword(vault), "correct horse");
    EXPECT_FALSE(Keychain::data(service, "sftp", group));  // not a plain item
    EXPECT_TRUE(Keychain::anyData(service, "sftp", group));

    // A plain item (what the fallback stores) is found as well.
    const std::string other = vault + "-plain";
    ASSERT_EQ(Keychain::set(CloudCore::Bytes{'p', 'w'}, std::string(AccountStore::vaultPasswordService) + other, "sftp", group), 0);
    EXPECT_EQ(s.vaultPassword(other), "pw");
    Keychain::remove(std::string(AccountStore::vaultPasswordService) + other, "sftp", group);
}

// Run in a child process without any Secret Service (see the next test).
TEST_F(AccountStoreTest, DISABLED_WithoutKeyringStoresAreRefused) {
    auto s = store();
    auto a = makeAccount("A");
    try {
        s.saveCredentials(SFTPCredentials("secret-password"), a);
        ADD_FAILURE() << "a refused store was reported as success";
    } catch (const CredentialStoreError& e) {
        EXPECT_EQ(e.operation(), CredentialStoreError::Operation::store);
        EXPECT_EQ(e.description().find("secret-password"), std::string::npos);
        EXPECT_NE(e.description().find("SFTP password"), std::string::npos) << e.description();
    }
    EXPECT_THROW(s.credentials(a), CredentialStoreError);
    EXPECT_THROW(s.saveVaultPassword("vault-secret", "v"), CredentialStoreError);
    EXPECT_FALSE(s.vaultPassword("v"));
    s.deleteCredentials(a.id);  // statuses ignored: no error
    if (const char* marker = std::getenv("TM_ACCOUNTS_CHILD_MARKER")) writeText(marker, "ran");
}

TEST_F(AccountStoreTest, RefusedStoresAreReportedNotSwallowed) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
    env.push_back("TM_ACCOUNTS_CHILD_MARKER=" + (root_ / "child-ran").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AccountStoreTest.DISABLED_WithoutKeyringStoresAreRefused";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), alsoDisabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child test failed; run it alone to see why";
    EXPECT_EQ(readText(root_ / "child-ran"), "ran") << "the child test did not run";
}
