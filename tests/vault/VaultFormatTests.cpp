/*
 * Checks the vault's stored file format: a 36-byte header (four magic bytes and a 32-byte nonce),
 * then segments of up to 65,536 plain bytes, each followed by a 16-byte tag. Plain data comes from
 * pattern, is sealed in memory or from disk to disk, and is then cut at segment offsets and handed
 * to decryptSegments with a first index and a stated plain size. The golden test passes its nonce
 * through seams; the others let VaultFormat pick a fresh one. The tests share no state.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultSeams.h"
#include "VaultTestSupport.h"
#include "core/UUID.h"

using namespace TolvenmarkVault;
using namespace VaultTests;
using CloudCore::ByteRange;
using CloudCore::Bytes;
namespace fs = std::filesystem;

namespace {

// Bytes run 3, 10, 17 and so on, repeating every 251. As 251 does not divide 65,536, neighbouring
// segments differ in content, so a mixed-up segment can't pass unnoticed. The golden hashes cover
// this exact sequence, so the formula can't change without new vectors.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    return out;
}

std::string sha256(const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return hex(digest);
}

// A path that can't be opened gives empty bytes rather than an error, so callers see it as a size
// or content mismatch.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

template <typename Body>
void expectCorrupt(Body body, const std::string& detail) {
    expectVaultError(body, VaultError::corrupt(detail));
}

// Owns a folder for one test. The destructor deletes it with its content, also when an ASSERT
// returns early; the random UUID in the name keeps tests running in parallel apart.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("vault-format-" + CloudCore::UUID::random().uuidString())) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// The stored format is frozen by vectors made by an independent implementation
// (data/make-golden.py): keys, per-file key, and every byte of files across segment boundaries,
// both through the in-memory and the streaming writer.
TEST(VaultFormat, GoldenFiles) {
    auto golden = loadData("golden-format.json");
    VaultKey key(hex(golden["key"].get<std::string>()));
    const Bytes nonce = hex(golden["fileNonce"].get<std::string>());
    EXPECT_EQ(hex(key.rawBytes()), golden["key"].get<std::string>());
    EXPECT_EQ(hex(key.nameKey()), golden["nameKey"].get<std::string>());
    EXPECT_EQ(hex(VaultFormat::contentKey(nonce, key)), golden["contentKey"].get<std::string>());
    TempDir dir;
    for (const auto& file : golden["files"]) {
        const auto size = file["plainSize"].get<std::int64_t>();
        SCOPED_TRACE("plain size " + std::to_string(size));
        const Bytes plain = pattern(static_cast<std::size_t>(size));
        // The seam takes the nonce as an argument; VaultFormat::encrypt draws a new one per call,
        // which no stored vector could match.
        const Bytes sealed = seams::encrypt(plain, key, nonce);
        EXPECT_EQ(static_cast<std::int64_t>(sealed.size()), file["cipherSize"].get<std::int64_t>());
        EXPECT_EQ(sha256(sealed), file["sha256"].get<std::string>());
        if (file.contains("cipher")) {
            EXPECT_EQ(hex(sealed), file["cipher"].get<std::string>());
        }

        writeFile(dir.path() / "plain", plain);
        seams::encryptFile(dir.path() / "plain", dir.path() / "sealed", key, nonce);
        EXPECT_EQ(readFile(dir.path() / "sealed"), sealed);

        EXPECT_EQ(VaultFormat::fileNonce(sealed), nonce);
        EXPECT_EQ(VaultFormat::plainSize(static_cast<std::int64_t>(sealed.size())), size);
        const Bytes body(sealed.begin() + VaultFormat::headerSize, sealed.end());
        EXPECT_EQ(VaultFormat::decryptSegments(body, 0, size, nonce, key), plain);
    }
}

TEST(VaultFormat, EmptyAndBoundaryFilesHaveTheirSegments) {
    const VaultKey key = VaultKey::generate();
    const Bytes empty = VaultFormat::encrypt({}, key);
    // 36 header bytes plus one 16-byte tag: an empty file still has one segment. The check must
    // stop the test, as the iterators below would otherwise run past the end.
    ASSERT_EQ(empty.size(), 52u);
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 4), Bytes({'T', 'K', 'V', '1'}));
    // The single tag is sealed with index 0 and the last flag: stating a size of 1 moves nothing,
    // but opening it as a non-last segment (size 65,537: last index 1) fails.
    const Bytes nonce = VaultFormat::fileNonce(empty);
    const Bytes tag(empty.begin() + 36, empty.end());
    EXPECT_TRUE(VaultFormat::decryptSegments(tag, 0, 0, nonce, key).empty());
    expectCorrupt([&] { VaultFormat::decryptSegments(tag, 0, 65'537, nonce, key); }, "segment 0 failed authentication");

    // A full segment gets no empty one after it: 36 + 65,536 + 16 = 65,588. One byte more opens a
    // second segment of 17 bytes, giving 65,605.
    EXPECT_EQ(VaultFormat::encrypt(pattern(65'536), key).size(), 65'588u);
    const Bytes two = VaultFormat::encrypt(pattern(65'537), key);
    ASSERT_EQ(two.size(), 65'605u);
    const Bytes second(two.begin() + 65'588, two.end());
    EXPECT_EQ(VaultFormat::decryptSegments(second, 1, 65'537, VaultFormat::fileNonce(two), key), Bytes{pattern(65'537).back()});
}

TEST(VaultFormat, SizeArithmetic) {
    struct Row { std::int64_t cipher; std::optional<std::int64_t> plain; };
    // What follows the header must split into full stored segments of 65,552 bytes and a rest that
    // is zero or longer than a tag. So 65,604 fails, as its 16 spare bytes would be an empty
    // second segment, while 65,605 leaves 17 and gives 65,537. The empty file's lone tag, 52, is
    // the exception.
    for (Row row : std::initializer_list<Row>{{0, {}}, {51, {}}, {52, 0}, {53, 1}, {65'588, 65'536}, {65'589, {}},
                                              {65'604, {}}, {65'605, 65'537}, {131'140, 131'072}, {131'141, {}},
                                              {131'156, {}}, {131'157, 131'073}, {-1, {}}, {INT64_MIN, {}}})
        EXPECT_EQ(VaultFormat::plainSize(row.cipher), row.plain) << row.cipher;
    EXPECT_EQ(VaultFormat::cipherSize(0), 52);
    EXPECT_EQ(VaultFormat::cipherSize(1), 53);
    EXPECT_EQ(VaultFormat::cipherSize(65'536), 65'588);
    EXPECT_EQ(VaultFormat::cipherSize(65'537), 65'605);
    EXPECT_EQ(VaultFormat::cipherSize(20'971'520), 20'976'676);
    EXPECT_EQ(VaultFormat::cipherSize(-5), 52);

    // Every plain size survives the round trip, around every boundary of the first segments and at
    // the end of the representable range; every encrypted length maps to at most one plain size.
    std::vector<std::int64_t> sizes;
    // Takes the first 300 sizes, about 20 on either side of each segment boundary, and multiples
    // of 997 as samples between them.
    for (std::int64_t s = 0; s < 4 * 65'536 + 50; ++s)
        if (s < 300 || s % 65'536 < 20 || s % 65'536 > 65'516 || s % 997 == 0) sizes.push_back(s);
    for (std::int64_t s : {VaultFormat::maxPlainSize - 1, VaultFormat::maxPlainSize, std::int64_t(1) << 40})
        sizes.push_back(s);
    for (std::int64_t s : sizes) ASSERT_EQ(VaultFormat::plainSize(VaultFormat::cipherSize(s)), s) << s;
    // Starts at 52, the shortest valid length. Lengths without a plain size are passed over; the
    // others must lead back to c, so no two lengths can share a plain size.
    for (std::int64_t c = 52; c < 3 * 65'552 + 100; ++c) {
        auto p = VaultFormat::plainSize(c);
        if (p) {
            ASSERT_EQ(VaultFormat::cipherSize(*p), c) << c;
        }
    }
    // Untrusted lengths at the edge of the type neither overflow nor give a size that cannot be encrypted.
    EXPECT_EQ(VaultFormat::cipherSize(VaultFormat::maxPlainSize + 1), INT64_MAX);
    for (std::int64_t c : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 65'552}) {
        auto p = VaultFormat::plainSize(c);
        if (p) {
            EXPECT_LE(*p, VaultFormat::maxPlainSize);
        }
    }
}

TEST(VaultFormat, CipherRangeCoversWholeSegments) {
    struct Row { ByteRange range; std::int64_t plain; std::optional<std::pair<ByteRange, std::int64_t>> expected; };
    using R = std::pair<ByteRange, std::int64_t>;
    // For [65,535, 65,537) of 200,000 the first byte is in segment 0 and the last in segment 1, so
    // both are fetched whole: 36 to 36 + 2 * 65,552 = 131,140. Ends past the file are clamped, so
    // 100 plain bytes end at 36 + 100 + 16 = 152. An empty file still yields its tag, but an empty
    // range of a non-empty file yields nothing.
    const std::vector<Row> rows = {
        {{0, 10}, 0, R{{36, 52}, 0}},
        {{0, 0}, 0, R{{36, 52}, 0}},
        {{0, 65'536}, 65'536, R{{36, 65'588}, 0}},
        {{65'536, 65'537}, 65'537, R{{65'588, 65'605}, 1}},
        {{70'000, 80'000}, 200'000, R{{65'588, 131'140}, 1}},
        {{65'535, 65'537}, 200'000, R{{36, 131'140}, 0}},
        {{0, 1'000'000}, 100, R{{36, 152}, 0}},
        {{100, 200}, 100, std::nullopt},
        {{150, 200}, 100, std::nullopt},
        {{5, 5}, 100, std::nullopt},
        {{10, 0}, 0, std::nullopt},
        {{-10, 5}, 100, R{{36, 152}, 0}},
        {{0, 10}, -1, std::nullopt},
    };
    for (const auto& row : rows) {
        auto got = VaultFormat::cipherRange(row.range, row.plain);
        EXPECT_EQ(got, row.expected) << "[" << row.range.lowerBound << ", " << row.range.upperBound << ") of " << row.plain;
    }
}

TEST(VaultFormat, HeadersAndFreshNonces) {
    const VaultKey key = VaultKey::generate();
    auto [header, nonce] = VaultFormat::makeHeader();
    ASSERT_EQ(header.size(), 36u);
    EXPECT_EQ(Bytes(header.begin() + 4, header.end()), nonce);
    EXPECT_EQ(VaultFormat::fileNonce(header), nonce);
    Bytes longer = header;
    longer.push_back(0xFF);
    EXPECT_EQ(VaultFormat::fileNonce(longer), nonce);
    expectCorrupt([&] { VaultFormat::fileNonce(Bytes(header.begin(), header.begin() + 35)); }, "short header");
    EXPECT_EQ(VaultError::corrupt("short header").description(), "Encrypted data is damaged or was changed: short header");
    Bytes foreign = header;
    foreign[3] = '2';
    expectCorrupt([&] { VaultFormat::fileNonce(foreign); }, "not a vault file");

    const Bytes plain = pattern(1000);
    // The content key depends on the file nonce, so the same plain data under the same vault key
    // differs in nonce and body; only the magic agrees.
    const Bytes a = VaultFormat::encrypt(plain, key), b = VaultFormat::encrypt(plain, key);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), Bytes(b.begin(), b.begin() + 4));
    EXPECT_NE(Bytes(a.begin() + 4, a.begin() + 36), Bytes(b.begin() + 4, b.begin() + 36));
    EXPECT_NE(Bytes(a.begin() + 36, a.end()), Bytes(b.begin() + 36, b.end()));
    EXPECT_NE(VaultKey::generate(), key);
}

// Damage of any kind is an authentication failure naming the first bad segment (by its index in
// the file), never wrong bytes.
TEST(VaultFormat, TamperedRunsFailWithTheSegmentIndex) {
    const VaultKey key = VaultKey::generate();
    const std::int64_t size = 3 * 65'536 + 500;  // four segments
    const Bytes plain = pattern(size);
    const Bytes file = VaultFormat::encrypt(plain, key);
    const Bytes nonce = VaultFormat::fileNonce(file);
    // Cuts stored segments first to last, both included, out of the file. The end is capped at the
    // file size because segment 3 is short: 500 bytes plus its tag.
    auto segments = [&](std::int64_t first, std::int64_t last) {
        auto begin = file.begin() + 36 + first * 65'552;
        auto end = file.begin() + std::min<std::int64_t>(36 + (last + 1) * 65'552, static_cast<std::int64_t>(file.size()));
        return Bytes(begin, end);
    };
    // A run from the middle opens on its own.
    EXPECT_EQ(VaultFormat::decryptSegments(segments(1, 2), 1, size, nonce, key),
              Bytes(plain.begin() + 65'536, plain.begin() + 3 * 65'536));
    EXPECT_EQ(VaultFormat::decryptSegments(segments(3, 3), 3, size, nonce, key), Bytes(plain.end() - 500, plain.end()));

    Bytes flipped = segments(1, 3);
    // The run starts at segment 1, so this offset is byte 100 of segment 2, and the error must use
    // the file's index, not the position in the run.
    flipped[65'552 + 100] ^= 0x20;
    expectCorrupt([&] { VaultFormat::decryptSegments(flipped, 1, size, nonce, key); }, "segment 2 failed authentication");
    Bytes tagFlipped = segments(0, 0);
    tagFlipped.back() ^= 1;
    expectCorrupt([&] { VaultFormat::decryptSegments(tagFlipped, 0, size, nonce, key); }, "segment 0 failed authentication");
    // Moved: segment 2 presented as segment 1.
    expectCorrupt([&] { VaultFormat::decryptSegments(segments(2, 2), 1, size, nonce, key); }, "segment 1 failed authentication");
    // A stated size that makes segment 2 the last one; and a truncated file whose last full segment
    // is taken for the last.
    expectCorrupt([&] { VaultFormat::decryptSegments(segments(2, 2), 2, 3 * 65'536, nonce, key); }, "segment 2 failed authentication");
    // A stated size of 3 * 65,536 makes index 2 the last. Segments 0 and 1 open, but segment 2 was
    // sealed as a non-last one, so dropping the file's tail is noticed.
    expectCorrupt([&] { VaultFormat::decryptSegments(segments(0, 2), 0, 3 * 65'536, nonce, key); }, "segment 2 failed authentication");
    // Another file's nonce or another vault's key.
    Bytes otherNonce = nonce;
    otherNonce[0] ^= 1;
    expectCorrupt([&] { VaultFormat::decryptSegments(segments(0, 0), 0, size, otherNonce, key); }, "segment 0 failed authentication");
    expectCorrupt([&] { VaultFormat::decryptSegments(segments(0, 0), 0, size, nonce, VaultKey::generate()); }, "segment 0 failed authentication");
    // A last chunk shorter than a tag.
    Bytes cut = segments(2, 3);
    // One whole segment and 15 bytes, one less than a tag.
    cut.resize(65'552 + 15);
    expectCorrupt([&] { VaultFormat::decryptSegments(cut, 2, size, nonce, key); }, "truncated segment");
    // Giving no segments is no error: the result is empty even though the stated size has four.
    EXPECT_TRUE(VaultFormat::decryptSegments({}, 0, size, nonce, key).empty());
}

TEST(VaultFormat, EncryptFileStreamsAndReportsFileErrors) {
    TempDir dir;
    const VaultKey key = VaultKey::generate();
    const fs::path plainPath = dir.path() / "plain", sealedPath = dir.path() / "sealed";
    // Larger than one batch of segments and not a whole number of them.
    const Bytes plain = pattern(40 * 65'536 + 12'345);
    writeFile(plainPath, plain);
    // The sealed file has 41 segments and takes 2,634,477 bytes, so leftovers of the 10,000,000
    // old ones would show in the size check.
    writeFile(sealedPath, pattern(10'000'000));  // an older, longer file is replaced
    VaultFormat::encryptFile(plainPath, sealedPath, key);
    const Bytes sealed = readFile(sealedPath);
    ASSERT_EQ(static_cast<std::int64_t>(sealed.size()), VaultFormat::cipherSize(static_cast<std::int64_t>(plain.size())));
    EXPECT_EQ(VaultFormat::decryptSegments(Bytes(sealed.begin() + 36, sealed.end()), 0,
                                           static_cast<std::int64_t>(plain.size()), VaultFormat::fileNonce(sealed), key),
              plain);
    // The older file got its mode from the process umask, so 0600 has to come from encryptFile
    // even when the destination exists.
    struct stat st {};
    ASSERT_EQ(::stat(sealedPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    try {
        VaultFormat::encryptFile(dir.path() / "missing", sealedPath, key);
        ADD_FAILURE() << "a missing source must fail";
    } catch (const CloudCore::POSIXError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    try {
        VaultFormat::encryptFile(plainPath, dir.path() / "no-such-folder" / "sealed", key);
        ADD_FAILURE() << "an unwritable destination must fail";
    } catch (const CloudCore::POSIXError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}
