/*
 * Checks how vault configurations are found, created and replaced in folders reached through a
 * storage provider. A provider over a temporary local folder runs the operations on real files,
 * counts its calls and lets hooks watch or fail them. Tests plant and inspect files directly on
 * disk, past the provider, so their own file work does not disturb the counts. Together they hold
 * the code to two rules: a refused operation leaves existing files as they were, and a replacement
 * appears whole or not at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "TolvenmarkVault/VaultFolder.h"
#include "VaultTestSupport.h"
#include "core/UUID.h"
#include "tests/support/LocalFolderProvider.h"

using namespace TolvenmarkVault;
using namespace VaultTests;
using TolvenmarkTests::LocalFolderProvider;
using Op = LocalFolderProvider::Operation;
namespace fs = std::filesystem;

namespace {

// Low scrypt cost for speed: at r of 8 this takes about 1 MiB (128 * 1024 * 8).
constexpr std::int64_t kQuickN = 1024;

// Gives each test its own randomly named root folder and a provider over it, so tests running side
// by side do not meet. A provider path such as /Vault/vault.json is Vault/vault.json under root_.
class VaultFolderTest : public ::testing::Test {
protected:
    // The comma expression creates the folder first and then yields root_, so the directory exists
    // by the time the provider is constructed.
    VaultFolderTest()
        : root_(fs::temp_directory_path() / ("vault-folder-" + CloudCore::UUID::random().uuidString())),
          provider_((fs::create_directories(root_), root_)) {}
    ~VaultFolderTest() override { fs::remove_all(root_); }

    // Replaces any earlier content. The temporary stream is closed at the end of its statement, so
    // the text is in the file when this returns.
    void writeLocal(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, so comparing with non-empty text also checks that
    // the file exists.
    std::string readLocal(const std::string& relative) {
        std::ifstream in(root_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sums the operations that alter the drive; reads, stats and flushes are left out. A new
    // modifying operation of the provider has to be added here, or the tests that expect zero
    // changes would not notice it.
    int changes() const {
        return provider_.calls(Op::write) + provider_.calls(Op::createFile) + provider_.calls(Op::makeDirectory) +
               provider_.calls(Op::mkdir) + provider_.calls(Op::move) + provider_.calls(Op::remove) +
               provider_.calls(Op::setAttributes) + provider_.calls(Op::rename);
    }

    // Truncated, incomplete and oversized files are all expected to give this one error.
    template <typename Body>
    void expectCorrupt(Body body) {
        expectVaultError(body, VaultError::corrupt("vault.json can't be read"));
    }

    // Must stay declared before provider_, whose initializer uses it.
    fs::path root_;
    LocalFolderProvider provider_;
};

}  // namespace

TEST_F(VaultFolderTest, ConfigOfFoldersWithAndWithoutVaults) {
    // The root may be written as "/" or as an empty string, and both must look up the same path
    // without a doubled slash. A missing file gives an empty result here, while requireConfig
    // below turns it into an error.
    std::vector<std::string> statted;
    provider_.setHook(Op::stat, [&](const std::string& id) { statted.push_back(id); });
    EXPECT_FALSE(VaultFolder::config("/", provider_));
    EXPECT_FALSE(VaultFolder::config("", provider_));
    EXPECT_EQ(statted, (std::vector<std::string>{"/vault.json", "/vault.json"}));

    const VaultConfig config = VaultConfig::create("Notes", "pw", kQuickN).config;
    writeLocal("a/vault.json", config.encoded());
    EXPECT_EQ(VaultFolder::config("/a", provider_), config);
    try {
        VaultFolder::requireConfig("/", provider_);
        ADD_FAILURE() << "a folder without vault.json holds no vault";
    } catch (const VaultFolderError& e) {
        EXPECT_EQ(e, VaultFolderError::noVault());
    }

    auto json = nlohmann::json::parse(config.encoded());
    json.erase("salt");
    // Covers an empty file, valid JSON without its salt, a configuration cut off after 100
    // characters and text that is not JSON.
    for (const std::string& text : {std::string(), json.dump(), config.encoded().substr(0, 100), std::string("TKV1")}) {
        writeLocal("a/vault.json", text);
        expectCorrupt([&] { VaultFolder::config("/a", provider_); });
    }
    // A size from the drive larger than any configuration is refused before it is read.
    writeLocal("a/vault.json", config.encoded() + std::string(VaultFolder::maxConfigSize, ' '));
    // The planted file is a valid configuration followed by spaces, which JSON allows, so its size
    // is the only reason to refuse it. Zero reads after the reset show that the size was checked
    // first.
    provider_.resetCalls();
    expectCorrupt([&] { VaultFolder::config("/a", provider_); });
    EXPECT_EQ(provider_.calls(Op::read), 0);
}

TEST_F(VaultFolderTest, CreateMakesTheFolderAndACompleteOwnerOnlyConfig) {
    // Records which files are flushed. Exactly one flush, of the new vault.json, is expected
    // during creation.
    std::vector<std::string> flushed;
    provider_.setHook(Op::flush, [&](const std::string& id) { flushed.push_back(id); });
    auto created = VaultFolder::create("Vault", "/", "My vault", "pw", provider_, kQuickN);
    EXPECT_EQ(created.folder, "/Vault");
    EXPECT_EQ(flushed, std::vector<std::string>{"/Vault/vault.json"});
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "Vault" / "vault.json").c_str(), &st), 0);
    // Only the owner may read or write the file, whatever the umask of the test run would
    // otherwise allow.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const VaultConfig config = VaultFolder::requireConfig("/Vault", provider_);
    EXPECT_EQ(config.name, "My vault");
    EXPECT_EQ(config.encoded(), readLocal("Vault/vault.json"));
    EXPECT_EQ(config.unlockWithPassword("pw"), created.key);
    EXPECT_EQ(config.unlockWithRecoveryKey(created.recoveryKey), created.key);

    // An existing folder without a vault becomes one; the path joins a non-root parent.
    fs::create_directories(root_ / "a" / "b");
    writeLocal("a/b/old.txt", "kept");
    // The folder already exists here and must be accepted, with its other file left alone. Joining
    // gives /a/b, while the root parent above gave /Vault.
    auto inExisting = VaultFolder::create("b", "/a", "Second", "pw", provider_, kQuickN);
    EXPECT_EQ(inExisting.folder, "/a/b");
    EXPECT_EQ(readLocal("a/b/old.txt"), "kept");
    EXPECT_EQ(VaultFolder::requireConfig("/a/b", provider_).unlockWithPassword("pw"), inExisting.key);
}

TEST_F(VaultFolderTest, CreateNeverOverwrites) {
    const std::string existing = VaultConfig::create("Old", "old", kQuickN).config.encoded();
    writeLocal("Vault/vault.json", existing);
    // Clears the counts so that the zero below covers the refused creation alone. It shows that
    // the check for an existing vault comes before any change.
    provider_.resetCalls();
    try {
        VaultFolder::create("Vault", "/", "New", "new", provider_, kQuickN);
        ADD_FAILURE() << "a folder holding a vault must be refused";
    } catch (const VaultFolderError& e) {
        EXPECT_EQ(e, VaultFolderError::alreadyAVault());
        EXPECT_EQ(e.description(), "That folder already holds a vault. Open it with its password instead.");
    }
    EXPECT_EQ(changes(), 0);
    EXPECT_EQ(readLocal("Vault/vault.json"), existing);

    // An unreadable vault.json still counts as present: creation reports it as corrupt and does
    // not write over it, since that would destroy what may be left of a vault.
    writeLocal("Vault/vault.json", "{}");
    expectCorrupt([&] { VaultFolder::create("Vault", "/", "New", "new", provider_, kQuickN); });
    EXPECT_EQ(readLocal("Vault/vault.json"), "{}");

    // A file where the folder should be: the provider's error of making the folder.
    writeLocal("file", "x");
    EXPECT_THROW(VaultFolder::create("file", "/", "New", "new", provider_, kQuickN), CloudCore::POSIXError);
    EXPECT_EQ(readLocal("file"), "x");
}

// Unlocking and a refused password change read vault.json and write nothing.
TEST_F(VaultFolderTest, WrongPasswordsAndBadConfigsWriteNothing) {
    auto created = VaultFolder::create("Vault", "/", "My vault", "pw", provider_, kQuickN);
    const std::string stored = readLocal("Vault/vault.json");
    // Creating the vault made changes of its own, so counting starts after it.
    provider_.resetCalls();
    EXPECT_THROW(VaultFolder::requireConfig("/Vault", provider_).unlockWithPassword("wrong"), VaultError);
    EXPECT_THROW(VaultFolder::requireConfig("/Vault", provider_).unlockWithRecoveryKey("AAAA-BBBB"), VaultError);
    // Planted directly on disk, so it does not count as a change. The first text is cut in half;
    // the second is valid JSON that lacks most members.
    writeLocal("Other/vault.json", stored.substr(0, stored.size() / 2));
    expectCorrupt([&] { VaultFolder::requireConfig("/Other", provider_); });
    writeLocal("Other/vault.json", R"({"format": 1, "name": "someone else's"})");
    expectCorrupt([&] { VaultFolder::requireConfig("/Other", provider_); });
    EXPECT_EQ(changes(), 0);
    EXPECT_EQ(readLocal("Vault/vault.json"), stored);
}

TEST_F(VaultFolderTest, ReplacingTheConfigKeepsTheOldOneUntilTheNewOneIsWhole) {
    auto created = VaultFolder::create("Vault", "/", "My vault", "pw", provider_, kQuickN);
    const std::string stored = readLocal("Vault/vault.json");
    const VaultConfig config = VaultFolder::requireConfig("/Vault", provider_);
    // Unlocking with the old password supplies the vault key that the new password then wraps, so
    // the key itself stays the same.
    const VaultConfig changed = config.changingPassword("new", config.unlockWithPassword("pw"));

    // Fails the move that puts the new file in place. The old configuration must still be there in
    // full.
    provider_.setHook(Op::move, [](const std::string&) { throw CloudCore::POSIXError(EIO); });
    EXPECT_THROW(VaultFolder::replaceConfig(changed, "/Vault", provider_), CloudCore::POSIXError);
    EXPECT_EQ(readLocal("Vault/vault.json"), stored);
    // Hooks are cleared between the cases so that each one fails a single operation; here the
    // write runs out of space.
    provider_.clearHooks();
    provider_.setHook(Op::write, [](const std::string&) { throw CloudCore::POSIXError(ENOSPC); });
    EXPECT_THROW(VaultFolder::replaceConfig(changed, "/Vault", provider_), CloudCore::POSIXError);
    EXPECT_EQ(readLocal("Vault/vault.json"), stored);
    provider_.clearHooks();
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "Vault")) names.push_back(entry.path().filename());
        return names;
    };
    // Checked after both failures: neither may leave a partly written or temporary file beside the
    // configuration.
    EXPECT_EQ(entries(), std::vector<std::string>{"vault.json"});

    VaultFolder::replaceConfig(changed, "/Vault", provider_);
    EXPECT_EQ(entries(), std::vector<std::string>{"vault.json"});
    const VaultConfig reread = VaultFolder::requireConfig("/Vault", provider_);
    EXPECT_EQ(reread, changed);
    // The new password and the old recovery key both give the key from creation, so data encrypted
    // under it stays readable.
    EXPECT_EQ(reread.unlockWithPassword("new"), created.key);
    EXPECT_EQ(reread.unlockWithRecoveryKey(created.recoveryKey), created.key);
    EXPECT_THROW(reread.unlockWithPassword("pw"), VaultError);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "Vault" / "vault.json").c_str(), &st), 0);
    // The replacement must be as private as the file that creation made.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
