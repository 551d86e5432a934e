/*
 * Checks independent building blocks one at a time: date and UUID texts, Unicode comparison, item
 * equality, provider defaults, atomic file replacement and the thread pool. MinimalProvider and
 * errnoOf work together to show what CloudProvider does by itself, the first by adding next to
 * nothing, the second by turning a thrown POSIXError into a number. The file test works in a
 * folder with a random name and removes it at the end. The pool tests wait on futures and compare
 * against generous time bounds, because the timing of threads is not fixed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/AtomicFile.h"
#include "core/CloudItem.h"
#include "core/CloudProvider.h"
#include "core/Dates.h"
#include "core/Errors.h"
#include "core/ThreadPool.h"
#include "core/UUID.h"
#include "core/Unicode.h"

using namespace CloudCore;
namespace fs = std::filesystem;

TEST(Dates, ReferenceDateAndISO8601RoundTrip) {
    EXPECT_EQ(dates::iso8601(dates::referenceDate()), "2001-01-01T00:00:00Z");
    EXPECT_EQ(dates::iso8601(dates::distantPast()), "0001-01-01T00:00:00Z");
    auto parsed = dates::parseISO8601("2026-12-17T04:50:34Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(dates::iso8601(*parsed), "2026-12-17T04:50:34Z");
    // 12.5 has an exact binary form, so a difference could come only from a clock too coarse to
    // hold half a second.
    EXPECT_DOUBLE_EQ(dates::secondsSinceReferenceDate(dates::fromSecondsSinceReferenceDate(12.5)), 12.5);
    // Month 13 and 30 February have the right shape but name no day; they must be refused, not
    // carried over into a later month.
    for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-17T04:50:34",
                            "2026-12-17T04:50:34.5Z", "x026-12-17T04:50:34Z"})
        EXPECT_FALSE(dates::parseISO8601(bad)) << bad;
    // The same text was refused above; the second argument is what admits the fraction.
    EXPECT_TRUE(dates::parseISO8601("2026-12-17T04:50:34.5Z", true));
    auto precise = dates::parseISO8601("2024-05-01T12:34:56.789Z", true);
    ASSERT_TRUE(precise);
    EXPECT_EQ(dates::iso8601WithFractionalSeconds(*precise), "2024-05-01T12:34:56.789Z");
    // Three digits are printed even when the fraction is zero.
    EXPECT_EQ(dates::iso8601WithFractionalSeconds(dates::referenceDate()), "2001-01-01T00:00:00.000Z");
}

TEST(UUIDText, ParsesEitherCaseAndPrintsUpperCase) {
    auto u = UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uuidString(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(UUID::parse(u->uuidString()), u);
    // The same 32 digits without hyphens are refused. The text after it has the right shape but
    // ends in g, which is no hex digit.
    EXPECT_FALSE(UUID::parse("0a1b2c3d4e5f60718293a4b5c6d7e8f9"));
    EXPECT_FALSE(UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg"));
    // Two equal draws are possible in principle, but far too unlikely to disturb the test.
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(Unicode, CanonicalEquivalenceGraphemesAndFolding) {
    const std::string composed = "caf\xC3\xA9";     // café, é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    // The two spellings are 5 and 6 bytes long, so a comparison of bytes would call them
    // different.
    EXPECT_TRUE(unicode::canonicallyEqual(composed, decomposed));
    // Six bytes and five code points, but four graphemes, because the accent belongs to the e
    // before it.
    EXPECT_EQ(unicode::graphemeCount(decomposed), 4u);
    // Two emoji of 4 bytes with a 3-byte joiner between them: 11 bytes and three code points that
    // count as one symbol.
    EXPECT_EQ(unicode::graphemeCount("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"), 1u);  // ZWJ sequence
    // C2 A0 is the no-break space, which a test of single bytes for ASCII white space would miss.
    // The space between x and y stays.
    EXPECT_EQ(unicode::trimWhiteSpace("\xC2\xA0 x y\n\t"), "x y");
    // One text is upper case and composed, the other lower case and decomposed, so the keys meet
    // only if case and accent are both folded.
    EXPECT_EQ(unicode::caseAndDiacriticFoldingKey("CAF\xC3\x89"), unicode::caseAndDiacriticFoldingKey(decomposed));
    // C3 opens a two-byte sequence whose second byte is missing.
    EXPECT_FALSE(unicode::isValidUTF8("\xC3"));
}

TEST(CloudItemModel, EqualityCoversEveryField) {
    CloudItem a{"/a", "/", "a", 1, dates::referenceDate(), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    CloudItem b = a;
    EXPECT_EQ(a, b);
    // Equal items need equal hashes, or an unordered container would fail to find them.
    EXPECT_EQ(std::hash<CloudItem>{}(a), std::hash<CloudItem>{}(b));
    b.mtime += std::chrono::seconds(1);
    EXPECT_NE(a, b);
    b = a;
    // A mode of 0 must not pass for no mode at all.
    b.mode = 0;
    EXPECT_NE(a, b);
    // Hashes of unequal items may collide in general; that these two differ shows that the mode
    // goes into the hash.
    EXPECT_NE(std::hash<CloudItem>{}(a), std::hash<CloudItem>{}(b));
    // Names are bytes: the composed and the decomposed spelling are two items.
    CloudItem composed{"/caf\xC3\xA9", "/", "caf\xC3\xA9", 1, dates::referenceDate(), false, {}, {}, {}, {}};
    CloudItem decomposed{"/cafe\xCC\x81", "/", "cafe\xCC\x81", 1, dates::referenceDate(), false, {}, {}, {}, {}};
    EXPECT_NE(composed, decomposed);
    EXPECT_EQ((CloudSpace{10, 4, 4}.usedBytes()), 6u);
    // The second number is larger than the first here, and the result is expected to be 0, not a
    // negative or wrapped one.
    EXPECT_EQ((CloudSpace{4, 10, 4}.usedBytes()), 0u);
}

namespace {
// Gives inert answers where CloudProvider needs an override and leaves the rest to its defaults.
// mkdir is the exception: it builds a recognisable item for the makeDirectory check.
struct MinimalProvider : CloudProvider {
    std::string id() const override { return "p"; }
    std::string displayName() const override { return "P"; }
    std::vector<CloudItem> list(const std::string&) override { return {}; }
    CloudItem stat(const std::string&) override { return {}; }
    Bytes read(const std::string&, ByteRange) override { return {}; }
    void write(const std::string&, const Bytes&, std::int64_t) override {}
    CloudItem mkdir(const std::string& parent, const std::string& name) override {
        CloudItem item;
        item.id = parent + name;
        item.isDirectory = true;
        return item;
    }
    CloudItem rename(const std::string&, const std::string&) override { return {}; }
    void remove(const std::string&) override {}
};

// A result of 0 means that nothing was thrown, which cannot match ENOTSUP. An exception of another
// type passes through and fails the test.
int errnoOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const POSIXError& e) {
        return e.code();
    }
    return 0;
}
}  // namespace

TEST(CloudProviderDefaults, RefuseOrDoNothing) {
    MinimalProvider p;
    EXPECT_EQ(errnoOf([&] { p.createFile("/", "x", 0644); }), ENOTSUP);
    EXPECT_EQ(errnoOf([&] { p.move("/x", "/", "y", false); }), ENOTSUP);
    EXPECT_EQ(errnoOf([&] { p.setAttributes("/x", 1, std::nullopt, std::nullopt); }), ENOTSUP);
    // The id "/d" is put together in MinimalProvider::mkdir, so seeing it here shows that the
    // default makeDirectory ends up there.
    EXPECT_EQ(p.makeDirectory("/", "d", 0700).id, "/d");
    EXPECT_FALSE(p.space());
    // These defaults have to return quietly; an exception from one of them would fail the test.
    p.disconnect();
    p.flush("/x");
    p.flushAll();
    EXPECT_TRUE(p.changes().empty());
}

TEST(AtomicFile, ReplacesWholeFileWithMode) {
    // The random name keeps test runs at the same time out of each other's folder.
    auto dir = fs::temp_directory_path() / ("tm-atomic-" + UUID::random().uuidString());
    fs::create_directories(dir);
    auto file = dir / "f.json";
    writeFileAtomically(file, std::string_view("one"), 0600);
    // The file exists by now, so this is the write that has to replace something.
    writeFileAtomically(file, std::string_view("two"), 0600);
    EXPECT_EQ(readWholeFile(file), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporaries left
    // A missing parent folder is an error and is not created on the way.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "f", std::string_view("x")), POSIXError);
    EXPECT_EQ(readWholeFile(file), "two");
    EXPECT_FALSE(readWholeFile(dir / "nope"));
    fs::remove_all(dir);
}

TEST(ThreadPoolTest, RunsJobsAndCancellableSleepStops) {
    ThreadPool pool(2);
    auto f = pool.async([] { return 42; });
    EXPECT_EQ(f.get(), 42);
    std::stop_source source;
    auto start = std::chrono::steady_clock::now();
    // Asks for the stop about 20 ms into the 30-second sleep. The jthread joins when the scope
    // ends, before source is destroyed, as source was declared first.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.request_stop();
    });
    // False means that the sleep was cut short, true that it ran its full length.
    EXPECT_FALSE(cancellableSleep(source.get_token(), std::chrono::seconds(30)));
    // Five seconds lie far above the 20 ms and far below the 30 s, so a slow machine passes and an
    // ignored stop does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A default stop_token has no source behind it, so nothing can cut this sleep short.
    EXPECT_TRUE(cancellableSleep(std::stop_token{}, std::chrono::milliseconds(1)));
}

TEST(ThreadPoolTest, AJobMayDropTheLastReferenceToItsOwnPool) {
    // An owner whose pool runs the job that releases the owner: the pool is destroyed on one of
    // its own workers, which must neither join itself nor lose the jobs still queued.
    struct Owner {
        // With two workers both jobs can wait at the gate at the same time.
        ThreadPool pool{2, "owner"};
    };
    auto owner = std::make_shared<Owner>();
    auto released = std::make_shared<std::promise<void>>();
    auto lastJobRan = std::make_shared<std::promise<void>>();
    auto releasedDone = released->get_future();
    auto lastJobDone = lastJobRan->get_future();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    // The job waits at the gate until the test has dropped its own reference; otherwise its reset
    // might not be the last one. The promise is held by a shared_ptr of its own, so it is still
    // there after Owner is gone.
    owner->pool.submit([held = owner, opened, released]() mutable {
        opened.wait();
        held.reset();  // the last reference: ~Owner runs here, on the pool's worker
        released->set_value();
    });
    owner->pool.submit([opened, lastJobRan] {
        opened.wait();
        lastJobRan->set_value();
    });
    // The pool is now kept alive by its own first job alone.
    owner.reset();
    gate.set_value();
    // Waiting with a limit turns a worker that is stuck joining itself into a failed check.
    EXPECT_EQ(releasedDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(lastJobDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
