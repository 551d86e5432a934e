/*
 * Checks that a mount's status survives being written to, read from and cleared out of a folder
 * that holds one JSON record per drive UUID. The tests that touch the disk build their own TempDir
 * with a store on it, write through the store or plant raw bytes with put, and then look at the
 * decoded status and at the file itself. Missing or damaged records must come back as an empty
 * optional, while a failed write must throw. The last test changes a limit and a signal handler of
 * the whole process and has to put both back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/MountStatusStore.h"

using namespace CloudCore;
using namespace containertests;

namespace {

// Spelled in lower case so that the file-name test can see the store turn it into upper case. The
// dereference relies on the text being a valid UUID.
const UUID drive = *UUID::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// The text must parse, because the optional is dereferenced unchecked.
Date at(const char* iso) { return *dates::parseISO8601(iso); }

// Goes round the store to plant bytes that it would not write itself. The stream is a temporary,
// so the file is flushed and closed by the end of the statement, before a test reads it.
void put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(MountStatusStore, FileNameUsesUpperCaseUUID) {
    MountStatusStore store("/shared");
    EXPECT_EQ(store.fileURL(drive), std::filesystem::path("/shared/status-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.json"));
    EXPECT_EQ(store.directory(), std::filesystem::path("/shared"));
}

TEST(MountStatusStore, WritesTheRecordFormat) {
    TempDir temp;
    MountStatusStore store(temp.path());

    store.write({MountStatus::State::connected, std::nullopt, at("2026-03-04T05:06:07Z"), std::nullopt}, drive);
    // Comparing the exact text pins the key order and shows that empty optionals are left out, not
    // written as null.
    EXPECT_EQ(readWholeFile(store.fileURL(drive)), R"({"state":"connected","updatedAt":"2026-03-04T05:06:07Z"})");
    EXPECT_EQ(modeOf(store.fileURL(drive)), 0600u);

    store.write({MountStatus::State::hostKeyMismatch, "Host key changed", at("2026-03-04T05:06:07Z"),
                 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA=="},
                drive);
    // Parsed before the comparison, so the order of the keys plays no part here.
    auto json = nlohmann::json::parse(*readWholeFile(store.fileURL(drive)));
    EXPECT_EQ(json, nlohmann::json::parse(R"({"state":"hostKeyMismatch","message":"Host key changed",
        "updatedAt":"2026-03-04T05:06:07Z","serverHostKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA=="})"));
    // Compact: no white space outside the texts.
    EXPECT_EQ(readWholeFile(store.fileURL(drive))->find('\n'), std::string::npos);
    // A quote, a colon and a space is what a pretty-printed key would leave; none of the texts in
    // this record contains it.
    EXPECT_EQ(readWholeFile(store.fileURL(drive))->find("\": "), std::string::npos);
}

TEST(MountStatusStore, RoundTripKeepsWholeSeconds) {
    TempDir temp;
    MountStatusStore store(temp.path());
    for (auto state : {MountStatus::State::connected, MountStatus::State::offline, MountStatus::State::authenticationFailed,
                       MountStatus::State::hostKeyMismatch, MountStatus::State::error}) {
        MountStatus status{state, "Ünïcode message ✓", at("2026-12-31T23:59:59Z"), "ssh-rsa AAAA"};
        store.write(status, drive);
        // Comparing the optional with a whole status makes an empty result fail as well. Each pass
        // also replaces the record of the pass before.
        EXPECT_EQ(store.read(drive), status);
    }
    // A fraction of a second is not kept.
    MountStatus fractional{MountStatus::State::offline, std::nullopt, at("2026-01-01T00:00:01Z") + std::chrono::milliseconds(750),
                           std::nullopt};
    store.write(fractional, drive);
    auto read = store.read(drive);
    ASSERT_TRUE(read);
    // Written at 00:00:01.750 and read back as 00:00:01: the fraction is cut off, as rounding
    // would have given 00:00:02.
    EXPECT_NE(*read, fractional);
    EXPECT_EQ(read->updatedAt, at("2026-01-01T00:00:01Z"));
    EXPECT_EQ(read->state, MountStatus::State::offline);
    EXPECT_FALSE(read->message);
    EXPECT_FALSE(read->serverHostKey);
}

TEST(MountStatusStore, DecodesOnlyValidRecords) {
    struct Case {
        const char* json;
        bool valid;
    };
    // The rows pin these rules: state and updatedAt are required, and the name of the state is
    // case-sensitive. The message and the host key may be absent or null but must otherwise be
    // text, and unknown members are ignored.
    const Case cases[] = {
        {R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z"})", true},
        {R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z","message":null,"serverHostKey":null})", true},
        {R"({"state":"error","updatedAt":"2026-01-01T00:00:00Z","extra":[1,{"x":2}],"message":"m"})", true},
        {R"({"state":"Offline","updatedAt":"2026-01-01T00:00:00Z"})", false},
        {R"({"state":"unknown","updatedAt":"2026-01-01T00:00:00Z"})", false},
        {R"({"state":null,"updatedAt":"2026-01-01T00:00:00Z"})", false},
        {R"({"updatedAt":"2026-01-01T00:00:00Z"})", false},
        {R"({"state":"offline"})", false},
        {R"({"state":"offline","updatedAt":"2026-01-01"})", false},
        {R"({"state":"offline","updatedAt":"yesterday"})", false},
        {R"({"state":"offline","updatedAt":1234567})", false},
        {R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z","message":42})", false},
        {R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z","serverHostKey":{}})", false},
        {R"(["offline"])", false},
        {R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z")", false},  // truncated
        {"", false},
        {"\xff\xfe\x00garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MountStatusStore::decode(c.json).has_value(), c.valid) << c.json;

    // A valid result does not yet show what became of the null, so the record is decoded again to
    // see that it gives an empty message.
    auto withNull = MountStatusStore::decode(R"({"state":"offline","updatedAt":"2026-01-01T00:00:00Z","message":null})");
    ASSERT_TRUE(withNull);
    EXPECT_FALSE(withNull->message);
}

TEST(MountStatusStore, MissingCorruptAndHostileFilesReadAsNothing) {
    TempDir temp;
    MountStatusStore store(temp.path());
    EXPECT_FALSE(store.read(drive));
    store.clear(drive);  // nothing to clear: no error

    // A parser that recurses once per level without a bound would run out of stack on 200,000 open
    // brackets.
    put(store.fileURL(drive), std::string(200000, '['));  // deep nesting
    EXPECT_FALSE(store.read(drive));
    // The message alone has 2 << 20 = 2,097,152 characters, and the record is otherwise valid, so
    // its size must be the reason for the refusal.
    put(store.fileURL(drive), R"({"state":"offline","message":")" + std::string(2u << 20, 'x') + R"(","updatedAt":"2026-01-01T00:00:00Z"})");
    EXPECT_FALSE(store.read(drive));  // far larger than any record
    // The file has to go first, since a folder cannot be created under a name that is taken.
    std::filesystem::remove(store.fileURL(drive));
    std::filesystem::create_directory(store.fileURL(drive));  // a folder where the record should be
    EXPECT_FALSE(store.read(drive));
}

TEST(MountStatusStore, ClearRemovesTheRecord) {
    TempDir temp;
    MountStatusStore store(temp.path());
    store.write({MountStatus::State::connected, std::nullopt, now(), std::nullopt}, drive);
    // Shows that there was a record, so its absence further down is the work of clear.
    ASSERT_TRUE(store.read(drive));
    store.clear(drive);
    EXPECT_FALSE(std::filesystem::exists(store.fileURL(drive)));
    EXPECT_FALSE(store.read(drive));
}

TEST(MountStatusStore, MessageThatIsNotUTF8IsStillReported) {
    TempDir temp;
    MountStatusStore store(temp.path());
    // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on it by default. The write
    // has to get past that, or the error state would go unreported.
    store.write({MountStatus::State::error, std::string("bad \xff byte"), at("2026-01-01T00:00:00Z"), std::nullopt}, drive);
    auto read = store.read(drive);
    ASSERT_TRUE(read);
    // EF BF BD is U+FFFD in UTF-8: one bad byte becomes one replacement character, and the text
    // around it stays.
    EXPECT_EQ(read->message, "bad \xEF\xBF\xBD byte");
}

TEST(MountStatusStore, FailedWriteKeepsThePreviousRecord) {
    TempDir temp;
    MountStatusStore store(temp.path());
    MountStatus first{MountStatus::State::connected, std::nullopt, at("2026-01-01T00:00:00Z"), std::nullopt};
    store.write(first, drive);

    // No folder to write into.
    MountStatusStore nowhere(temp.path() / "missing");
    EXPECT_THROW(nowhere.write(first, drive), POSIXError);

    // A write cut short (the file-size limit stops it part-way): the old record stays whole.
    struct rlimit old {};
    // The limit holds for the whole process, so the old value is kept and put back before later
    // tests write files.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
    // write fails with EFBIG instead and can surface as a POSIXError.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 bytes are fewer than the 1000-character message needs, so the write stops part-way. The
    // hard limit is left alone, which allows the soft one to be raised again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept in a flag and checked after the limit is lifted, because test output that goes to a
    // file falls under the same limit.
    bool threw = false;
    try {
        store.write({MountStatus::State::error, std::string(1000, 'm'), at("2026-02-02T00:00:00Z"), std::nullopt}, drive);
    } catch (const POSIXError&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(threw);
    // State, message and date all differ between the two records, so equality with the first shows
    // that nothing of the second got through.
    EXPECT_EQ(store.read(drive), first);
    // No temporary file is left behind.
    size_t entries = 0;
    // The count of 1 is the record itself; a temporary left beside it would make 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}
