#include <gtest/gtest.h>

#include "core/Dates.h"
#include "core/accounts/AccountCodingError.h"
#include "core/accounts/AccountsFile.h"
#include "core/accounts/SFTPAccount.h"

using namespace TolvenmarkSFTP;
using CloudCore::UUID;
using nlohmann::json;

namespace {

const UUID kID = *UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

SFTPAccount sftpAccount() {
    return SFTPAccount(kID, "Work", "fileserver", 2222, "me", SFTPAccount::AuthMethod::privateKey, "/home/me/", std::nullopt,
                       CloudCore::dates::fromSecondsSinceReferenceDate(787986000.25), false);
}

json minimalRecord() {
    return json::parse(R"({"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","displayName":"Work","host":"h","port":22,
        "username":"me","authMethod":"password","remoteRoot":"/","createdAt":787986000.5})");
}

}  // namespace

TEST(SFTPAccountModel, InitializerAndFactoriesFillTheFields) {
    auto a = sftpAccount();
    EXPECT_EQ(a.readOnly, std::optional<bool>(false));
    EXPECT_FALSE(a.kind);
    EXPECT_FALSE(a.email || a.oauthClientID || a.vaultFolderID || a.autoMount || a.hostKey);
    EXPECT_EQ(a.provider(), SFTPAccount::Kind::sftp);
    EXPECT_FALSE(a.usesCloudSignIn());
    EXPECT_TRUE(a.mountsAutomatically());

    auto before = CloudCore::now();
    auto d = SFTPAccount::dropbox(kID, "Box", std::nullopt, "app-key", true);
    EXPECT_EQ(d.kind, SFTPAccount::Kind::dropbox);
    EXPECT_EQ(d.host, SFTPAccount::dropboxHost);
    EXPECT_EQ(d.port, 443);
    EXPECT_EQ(d.username, "");
    EXPECT_FALSE(d.email);
    EXPECT_EQ(d.oauthClientID, "app-key");
    EXPECT_EQ(d.remoteRoot, "/");
    EXPECT_EQ(d.authMethod, SFTPAccount::AuthMethod::password);
    EXPECT_TRUE(d.isReadOnly());
    EXPECT_GE(d.createdAt, before);
    EXPECT_TRUE(d.usesCloudSignIn());

    auto g = SFTPAccount::googleDrive(kID, "Drive", "a@b.c", "client", false);
    EXPECT_EQ(g.kind, SFTPAccount::Kind::googleDrive);
    EXPECT_EQ(g.host, SFTPAccount::googleDriveHost);
    EXPECT_EQ(g.username, "a@b.c");
    EXPECT_EQ(g.email, "a@b.c");
    EXPECT_EQ(g.oauthClientID, "client");
    EXPECT_EQ(g.readOnly, std::optional<bool>(false));
}

TEST(SFTPAccountModel, EnumerationTextsAreExactAndCaseSensitive) {
    EXPECT_EQ(SFTPAccount::kindFromText("googleDrive"), SFTPAccount::Kind::googleDrive);
    EXPECT_EQ(SFTPAccount::kindFromText("dropbox"), SFTPAccount::Kind::dropbox);
    EXPECT_EQ(SFTPAccount::kindFromText("sftp"), SFTPAccount::Kind::sftp);
    EXPECT_FALSE(SFTPAccount::kindFromText("Dropbox"));
    EXPECT_FALSE(SFTPAccount::kindFromText("oneDrive"));
    EXPECT_EQ(SFTPAccount::authMethodFromText("privateKey"), SFTPAccount::AuthMethod::privateKey);
    EXPECT_FALSE(SFTPAccount::authMethodFromText("PrivateKey"));
    EXPECT_EQ(SFTPAccount::text(SFTPAccount::Kind::googleDrive), "googleDrive");
    EXPECT_EQ(SFTPAccount::text(SFTPAccount::AuthMethod::privateKey), "privateKey");
}

TEST(SFTPAccountModel, NormalizedRoot) {
    struct Case {
        const char* root;
        const char* expected;
    } cases[] = {
        {"", "/"},          {"/", "/"},           {"   ", "/"},         {"home/me/", "/home/me"}, {" //srv//data ", "/srv/data"},
        {"/a b/", "/a b"},  {"\t\n/x\n", "/x"},   {"\xC2\xA0/y\xE2\x80\x83", "/y"},  // no-break and em spaces
        {"///", "/"},
    };
    for (const auto& c : cases) {
        auto a = sftpAccount();
        a.remoteRoot = c.root;
        EXPECT_EQ(a.normalizedRoot(), c.expected) << "root: '" << c.root << "'";
    }
    EXPECT_EQ(SFTPAccount::joinRoot("/home/me", "/Vault"), "/home/me/Vault");
    EXPECT_EQ(SFTPAccount::joinRoot("/", ""), "/");
    EXPECT_EQ(SFTPAccount::joinRoot("/home/me", " v "), "/home/me/ v ");  // the folder is not trimmed
}

TEST(SFTPAccountModel, VaultIdentifiersAndRootedAccount) {
    auto a = sftpAccount();
    EXPECT_FALSE(a.isVault());
    EXPECT_FALSE(a.vaultKeychainID());
    EXPECT_EQ(a.vaultRootedAccount(), a);

    a.vaultFolderID = "Vault";
    EXPECT_TRUE(a.isVault());
    EXPECT_EQ(a.vaultKeychainID(), "sftp://me@fileserver:2222/home/me/Vault");
    auto rooted = a.vaultRootedAccount();
    EXPECT_EQ(rooted.remoteRoot, "/home/me/Vault");
    EXPECT_EQ(rooted.vaultFolderID, "Vault");
    rooted.remoteRoot = a.remoteRoot;
    EXPECT_EQ(rooted, a);  // nothing else changed

    a.vaultFolderID = "";
    EXPECT_TRUE(a.isVault());
    EXPECT_EQ(a.vaultRootedAccount().remoteRoot, "/home/me");

    auto d = SFTPAccount::dropbox(kID, "Box", std::nullopt, "k", false);
    d.username = "u";
    d.vaultFolderID = "/Vault";
    EXPECT_EQ(d.vaultKeychainID(), "dropbox://u/Vault");
    d.email = "e@x";
    EXPECT_EQ(d.vaultKeychainID(), "dropbox://e@x/Vault");
    EXPECT_EQ(d.vaultRootedAccount(), d);

    auto g = SFTPAccount::googleDrive(kID, "G", "e@x", "c", false);
    g.vaultFolderID = "1AbCdriveFolderId";
    EXPECT_EQ(g.vaultKeychainID(), "1AbCdriveFolderId");
    EXPECT_EQ(g.vaultRootedAccount(), g);
}

TEST(SFTPAccountModel, DerivedPropertiesWriteTheirFields) {
    auto a = SFTPAccount::fromJSON(minimalRecord());
    EXPECT_FALSE(a.readOnly);
    EXPECT_FALSE(a.isReadOnly());
    a.setIsReadOnly(false);
    EXPECT_EQ(a.readOnly, std::optional<bool>(false));
    EXPECT_EQ(a.toJSON().at("readOnly"), false);
    EXPECT_TRUE(a.mountsAutomatically());
    a.setMountsAutomatically(false);
    EXPECT_EQ(a.autoMount, std::optional<bool>(false));
    EXPECT_FALSE(a.mountsAutomatically());
}

TEST(SFTPAccountModel, CodingRoundTripsAndOmitsAbsentFields) {
    auto a = sftpAccount();
    json j = a.toJSON();
    EXPECT_EQ(j.at("id"), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(j.at("port"), 2222);
    EXPECT_EQ(j.at("authMethod"), "privateKey");
    EXPECT_DOUBLE_EQ(j.at("createdAt").get<double>(), 787986000.25);
    for (const char* key : {"hostKey", "kind", "email", "oauthClientID", "vaultFolderID", "autoMount"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(SFTPAccount::fromJSON(j), a);

    auto full = SFTPAccount::googleDrive(kID, "Caf\xC3\xA9", "e@x", "client", true);
    full.hostKey = "ssh-ed25519 AAAA/+==";
    full.vaultFolderID = "folder";
    full.setMountsAutomatically(false);
    full.createdAt += std::chrono::microseconds(123457);  // sub-second precision survives
    EXPECT_EQ(SFTPAccount::fromJSON(json::parse(full.toJSON().dump())), full);
}

TEST(SFTPAccountModel, ReadingToleratesNullsUnknownKeysAndLowerCaseIDs) {
    json j = minimalRecord();
    j["readOnly"] = nullptr;
    j["kind"] = nullptr;
    j["futureField"] = {1, 2, 3};
    j["createdAt"] = 787986000;  // an integer number of seconds
    auto a = SFTPAccount::fromJSON(j);
    EXPECT_FALSE(a.readOnly);
    EXPECT_FALSE(a.kind);
    EXPECT_EQ(a.provider(), SFTPAccount::Kind::sftp);
    EXPECT_FALSE(a.usesCloudSignIn());
    EXPECT_EQ(a.id, kID);
    EXPECT_EQ(a.createdAt, CloudCore::dates::fromSecondsSinceReferenceDate(787986000));
    json again = a.toJSON();
    EXPECT_FALSE(again.contains("kind"));
    EXPECT_FALSE(again.contains("readOnly"));
    EXPECT_FALSE(again.contains("futureField"));
}

TEST(SFTPAccountModel, MalformedRecordsFailWithTheKeyNamed) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* mentions;
    };
    const Case cases[] = {
        {"missing id", [](json& j) { j.erase("id"); }, "id"},
        {"id not UUID", [](json& j) { j["id"] = "not-a-uuid"; }, "id"},
        {"id as number", [](json& j) { j["id"] = 5; }, "id"},
        {"null required", [](json& j) { j["host"] = nullptr; }, "host"},
        {"port as string", [](json& j) { j["port"] = "22"; }, "port"},
        {"port fractional", [](json& j) { j["port"] = 22.5; }, "port"},
        {"port too large", [](json& j) { j["port"] = 18446744073709551615ull; }, "port"},
        {"createdAt as string", [](json& j) { j["createdAt"] = "2026-01-01T00:00:00Z"; }, "createdAt"},
        {"unknown kind", [](json& j) { j["kind"] = "oneDrive"; }, "kind"},
        {"kind wrong case", [](json& j) { j["kind"] = "Dropbox"; }, "kind"},
        {"unknown authMethod", [](json& j) { j["authMethod"] = "certificate"; }, "authMethod"},
        {"readOnly as string", [](json& j) { j["readOnly"] = "true"; }, "readOnly"},
        {"autoMount as number", [](json& j) { j["autoMount"] = 1; }, "autoMount"},
        {"email as number", [](json& j) { j["email"] = 3; }, "email"},
        {"not an object", [](json& j) { j = json::array(); }, "object"},
    };
    for (const auto& c : cases) {
        json j = minimalRecord();
        c.change(j);
        try {
            SFTPAccount::fromJSON(j);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const AccountCodingError& e) {
            EXPECT_NE(e.description().find(c.mentions), std::string::npos) << c.what << ": " << e.description();
        }
    }
    json j = minimalRecord();
    j["port"] = 22.0;  // an integral number is an integer
    EXPECT_EQ(SFTPAccount::fromJSON(j).port, 22);
}

TEST(AccountsFileCoding, PrettyPrintedSortedKeysAndSelection) {
    auto a = sftpAccount();
    a.createdAt = CloudCore::dates::fromSecondsSinceReferenceDate(787986000);
    a.remoteRoot = "/home/me";
    AccountsFile file(kID, {a});
    const std::string expected =
        "{\n"
        "  \"accounts\" : [\n"
        "    {\n"
        "      \"authMethod\" : \"privateKey\",\n"
        "      \"createdAt\" : 787986000,\n"
        "      \"displayName\" : \"Work\",\n"
        "      \"host\" : \"fileserver\",\n"
        "      \"id\" : \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\",\n"
        "      \"port\" : 2222,\n"
        "      \"readOnly\" : false,\n"
        "      \"remoteRoot\" : \"\\/home\\/me\",\n"
        "      \"username\" : \"me\"\n"
        "    }\n"
        "  ],\n"
        "  \"selectedAccountID\" : \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n"
        "}";
    EXPECT_EQ(file.encoded(), expected);
    EXPECT_EQ(AccountsFile::decode(file.encoded()), file);
    EXPECT_EQ(AccountsFile().encoded(), "{\n  \"accounts\" : []\n}");

    // Texts with quotes, control characters and non-ASCII letters survive the printer.
    a.displayName = "Caf\xC3\xA9 \"q\" \\ \t\x01 \xF0\x9F\x98\x80";
    AccountsFile tricky(std::nullopt, {a, sftpAccount()});
    EXPECT_EQ(AccountsFile::decode(tricky.encoded()), tricky);
    EXPECT_EQ(json::parse(tricky.encoded()), tricky.toJSON());
}

TEST(AccountsFileCoding, BadContentIsRefused) {
    const char* bad[] = {
        "",
        "{",
        "{\"accounts\" : [",
        "[]",
        "{}",
        "{\"accounts\" : null}",
        "{\"accounts\" : {}}",
        "{\"accounts\" : [], \"selectedAccountID\" : 7}",
        "{\"accounts\" : [], \"selectedAccountID\" : \"nope\"}",
        "{\"accounts\" : [{\"id\" : \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"}]}",
        "{\"accounts\" : [\"\xFF\"]}",
    };
    for (const char* text : bad) EXPECT_THROW(AccountsFile::decode(text), AccountCodingError) << text;
    std::string deep(100000, '[');
    EXPECT_THROW(AccountsFile::decode(deep), AccountCodingError);

    auto file = AccountsFile::decode("{\"accounts\" : [], \"selectedAccountID\" : null, \"other\" : {\"x\" : 1}}");
    EXPECT_FALSE(file.selectedAccountID);
    EXPECT_TRUE(file.accounts.empty());

    // One bad record makes the whole file unreadable, and the error says which.
    json j = AccountsFile(std::nullopt, {sftpAccount(), sftpAccount()}).toJSON();
    j["accounts"][1]["kind"] = "oneDrive";
    try {
        AccountsFile::decode(j.dump());
        ADD_FAILURE() << "decoded";
    } catch (const AccountCodingError& e) {
        EXPECT_NE(e.description().find("accounts[1].kind"), std::string::npos) << e.description();
    }
}
