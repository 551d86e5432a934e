/*
 * Derives the vault's keys and converts content between plaintext and the segmented encrypted
 * form, in memory or from file to file. A random nonce in each file's header yields a key for that
 * file, so the segment nonces can be plain counters. Encryption needs the plaintext size before
 * the first segment is sealed, because the final segment's nonce is marked. For a partial read,
 * plainSize recovers the size from the stored length, cipherRange picks the stored bytes to fetch,
 * fileNonce extracts the header's nonce and decryptSegments opens the run.
 */
#include "TolvenmarkVault/VaultCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TolvenmarkVault/VaultPrimitives.h"
#include "TolvenmarkVault/VaultSeams.h"

namespace TolvenmarkVault {

using CloudCore::ByteRange;
using CloudCore::Bytes;

namespace {

// The labels keep keys derived from the same vault key apart by purpose. They are part of the
// format: with a changed label, existing data would no longer match its key.
constexpr std::string_view kNameKeyInfo = "tolvenmark.names.v1";
constexpr std::string_view kContentKeyInfo = "tolvenmark.content.v1";

// Segments sealed per read and write while streaming a file: large enough that system calls
// cost little next to the cipher, small enough that memory stays flat (about 2 MiB).
constexpr std::int64_t kSegmentsPerBatch = 16;

// The index binds a segment to its place, so swapped segments fail to open. The flag exposes a
// file cut at a segment border, whose new final segment was sealed without it. Index 258 as the
// last segment gives 00 00 00 00 00 00 01 02, three zero bytes, then 01.
void segmentNonce(std::int64_t index, bool last, std::uint8_t nonce[12]) {
    auto value = static_cast<std::uint64_t>(index);
    for (int i = 7; i >= 0; --i) {
        nonce[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    nonce[8] = nonce[9] = nonce[10] = 0;
    nonce[11] = last ? 1 : 0;
}

// Rounds up without adding to plainSize first, which could overflow near the top of the range:
// 65,536 gives 1 and 65,537 gives 2. Zero gives 1, since an empty plaintext still has a tag to
// store.
std::int64_t segmentCount(std::int64_t plainSize) {
    return plainSize <= 0 ? 1 : (plainSize - 1) / VaultFormat::segmentSize + 1;
}

Bytes header(const Bytes& fileNonce) {
    Bytes out(VaultFormat::magic.size() + fileNonce.size());
    std::copy(VaultFormat::magic.begin(), VaultFormat::magic.end(), out.begin());
    std::copy(fileNonce.begin(), fileNonce.end(), out.begin() + VaultFormat::magic.size());
    return out;
}

void checkNonce(const Bytes& fileNonce) {
    if (fileNonce.size() != VaultFormat::fileNonceSize) throw VaultCryptoError("The vault's cryptography failed: a file nonce must have 32 bytes.");
}

// An open file descriptor, closed when it goes out of scope (errors of that close ignored).
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The caller's errno arrives by value, so the calls made while building the message can't change
// the code that is reported.
[[noreturn]] void fileError(int code, const char* action, const std::filesystem::path& path) {
    throw CloudCore::POSIXError(code, std::string("Unable to ") + action + " " + path.string() + ": " + std::strerror(code));
}

// Reads exactly size bytes unless the file ends first; returns the count read.
std::size_t readFully(int fd, std::uint8_t* out, std::size_t size, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < size) {
        // read may return less than was asked for, so the loop goes on until the buffer is full or
        // a result of 0 marks the end of the file.
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fileError(errno, "read", path);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void writeFully(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            fileError(errno, "write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// MARK: VaultKey

VaultKey::VaultKey(const Bytes& rawBytes)
    : key_(rawBytes), nameKey_(primitives::hkdfSHA256(rawBytes, {}, kNameKeyInfo, 32)) {}

VaultKey VaultKey::generate() {
    Bytes raw = primitives::randomBytes(32);
    VaultKey key(raw);
    // The key holds its own copy of these bytes, so the temporary one is cleared.
    primitives::wipe(raw);
    return key;
}

VaultKey& VaultKey::operator=(const VaultKey& other) {
    // Assigning a key to itself must skip the wipe, which would erase the bytes about to be
    // copied.
    if (this != &other) {
        primitives::wipe(key_);
        primitives::wipe(nameKey_);
        key_ = other.key_;
        nameKey_ = other.nameKey_;
    }
    return *this;
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
    if (this != &other) {
        // Cleared before the move, which may release the old buffers with their contents still in
        // them.
        primitives::wipe(key_);
        primitives::wipe(nameKey_);
        key_ = std::move(other.key_);
        nameKey_ = std::move(other.nameKey_);
    }
    return *this;
}

VaultKey::~VaultKey() {
    primitives::wipe(key_);
    primitives::wipe(nameKey_);
}

bool operator==(const VaultKey& a, const VaultKey& b) {
    return primitives::constantTimeEqual(a.key_, b.key_) && primitives::constantTimeEqual(a.nameKey_, b.nameKey_);
}

// MARK: VaultError

std::string VaultError::errorDescription() const {
    switch (kind_) {
    case Kind::corrupt: return "Encrypted data is damaged or was changed: " + detail_;
    case Kind::wrongPassword: return "That password (or recovery key) doesn't unlock this vault.";
    case Kind::unsupportedFormat: return "This vault was made by a newer Tolvenmark.";
    }
    return {};
}

// MARK: VaultFormat

std::pair<Bytes, Bytes> VaultFormat::makeHeader() {
    Bytes nonce = primitives::randomBytes(fileNonceSize);
    return {header(nonce), nonce};
}

Bytes VaultFormat::fileNonce(const Bytes& fromHeader) {
    // The length is tested first because the comparison and the copy below read up to byte 35.
    if (fromHeader.size() < static_cast<std::size_t>(headerSize)) throw VaultError::corrupt("short header");
    if (!std::equal(magic.begin(), magic.end(), fromHeader.begin())) throw VaultError::corrupt("not a vault file");
    return Bytes(fromHeader.begin() + magic.size(), fromHeader.begin() + headerSize);
}

Bytes VaultFormat::contentKey(const Bytes& fileNonce, const VaultKey& key) {
    return primitives::hkdfSHA256(key.key(), fileNonce, kContentKeyInfo, 32);
}

Bytes VaultFormat::encrypt(const Bytes& plaintext, const VaultKey& key) {
    return seams::encrypt(plaintext, key, primitives::randomBytes(fileNonceSize));
}

Bytes seams::encrypt(const Bytes& plaintext, const VaultKey& key, const Bytes& fileNonce) {
    checkNonce(fileNonce);
    const auto size = static_cast<std::int64_t>(plaintext.size());
    Bytes fileKey = VaultFormat::contentKey(fileNonce, key);
    primitives::AESGCM cipher(fileKey);
    // The cipher has to hold its own key state from here on, as the bytes it was built from are
    // cleared.
    primitives::wipe(fileKey);
    Bytes out = header(fileNonce);
    // Growing the buffer keeps the header in place and gives every segment its final position, so
    // segment 1 is sealed straight to offset 36 + 65,552 = 65,588.
    out.resize(static_cast<std::size_t>(VaultFormat::cipherSize(size)));
    const std::int64_t n = segmentCount(size);
    std::uint8_t nonce[12];
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t begin = i * VaultFormat::segmentSize;
        // The last segment takes what is left. For an empty plaintext that is 0, and the single
        // pass writes only a tag.
        const std::int64_t length = std::min(VaultFormat::segmentSize, size - begin);
        segmentNonce(i, i == n - 1, nonce);
        cipher.seal(nonce, plaintext.data() + begin, static_cast<std::size_t>(length),
                    out.data() + VaultFormat::headerSize + i * VaultFormat::storedSegmentSize);
    }
    return out;
}

void VaultFormat::encryptFile(const std::filesystem::path& source, const std::filesystem::path& to, const VaultKey& key) {
    seams::encryptFile(source, to, key, primitives::randomBytes(fileNonceSize));
}

void seams::encryptFile(const std::filesystem::path& source, const std::filesystem::path& to, const VaultKey& key,
                        const Bytes& fileNonce) {
    // Checked ahead of the opens, so a bad nonce is refused before O_TRUNC can empty an existing
    // target.
    checkNonce(fileNonce);
    Descriptor in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fileError(errno, "open", source);
    // The Sealer must know the size in advance, so it is measured by seeking to the end and back;
    // the source therefore has to be seekable.
    const off_t end = ::lseek(in.fd, 0, SEEK_END);
    if (end < 0 || ::lseek(in.fd, 0, SEEK_SET) != 0) fileError(errno, "seek in", source);
    const std::int64_t size = end;
    if (size > VaultFormat::maxPlainSize) fileError(EFBIG, "encrypt", source);

    Descriptor out;
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0) fileError(errno, "create", to);
    // The mode passed to open counts only when the file is created; this sets it on a target that
    // already existed too.
    if (::fchmod(out.fd, 0600) != 0) fileError(errno, "create", to);
    VaultFormat::Sealer sealer(size, key, fileNonce);
    writeFully(out.fd, sealer.header().data(), sealer.header().size(), to);

    // A whole number of segments, so that a full batch meets the rule Sealer::seal enforces. A
    // source of 100,000 bytes gets a buffer of two segments, 131,072 bytes, and not the full
    // sixteen.
    const std::int64_t batch = std::min(segmentCount(size), kSegmentsPerBatch) * VaultFormat::segmentSize;
    Bytes plain(static_cast<std::size_t>(batch));
    Bytes sealed(VaultFormat::Sealer::sealedLength(plain.size()));
    // The test comes last so that an empty source still makes one pass, with want = 0, and gets
    // its single tag.
    do {
        const auto want = static_cast<std::size_t>(std::min(batch, sealer.remaining()));
        // A source that ends before the size it had when the run started would give short segments in
        // the middle of the file: a damaged file that must never replace a good one.
        if (readFully(in.fd, plain.data(), want, source) != want)
            throw CloudCore::POSIXError(EIO, "The file " + source.string() + " changed while it was being encrypted.");
        const std::size_t written = sealer.seal(plain.data(), want, sealed.data());
        writeFully(out.fd, sealed.data(), written, to);
    } while (!sealer.finished());
    // A failed close of the written file can mean lost data; it must not pass as a sealed file.
    const int fd = out.fd;
    // Given up before the close, so the destructor can't close the same descriptor number again
    // when the next line throws.
    out.fd = -1;
    if (::close(fd) != 0) fileError(errno, "write", to);
}

// MARK: VaultFormat::Sealer

VaultFormat::Sealer::Sealer(std::int64_t plainSize, const VaultKey& key)
    : Sealer(plainSize, key, primitives::randomBytes(fileNonceSize)) {}

VaultFormat::Sealer::Sealer(std::int64_t plainSize, const VaultKey& key, const Bytes& fileNonce)
    : plainSize_(plainSize), segments_(segmentCount(plainSize)) {
    checkNonce(fileNonce);
    if (plainSize < 0 || plainSize > maxPlainSize) throw VaultCryptoError("The vault's cryptography failed: a plaintext size is out of range.");
    // The qualified name selects the free function; plain header would find the member accessor
    // instead.
    header_ = TolvenmarkVault::header(fileNonce);
    Bytes fileKey = contentKey(fileNonce, key);
    cipher_ = std::make_unique<primitives::AESGCM>(fileKey);
    primitives::wipe(fileKey);
}

// Defined here, where AESGCM is a complete type: VaultCrypto.h only declares it, and unique_ptr
// needs the full definition to delete it.
VaultFormat::Sealer::~Sealer() = default;

std::int64_t VaultFormat::Sealer::sealedSize() const { return cipherSize(plainSize_); }

std::size_t VaultFormat::Sealer::sealedLength(std::size_t length) {
    const auto segments = length == 0 ? 1 : (length - 1) / static_cast<std::size_t>(segmentSize) + 1;
    return length + segments * static_cast<std::size_t>(tagSize);
}

std::size_t VaultFormat::Sealer::seal(const std::uint8_t* plain, std::size_t length, std::uint8_t* out) {
    const auto count = static_cast<std::int64_t>(length);
    // A partial segment may only end the plaintext. For 70,000 bytes, runs of 65,536 and then
    // 4,464 are accepted, while 4,464 first is not, as it would shift all later segment borders.
    const bool whole = count % segmentSize == 0 || count == remaining();
    // A length of 0 counts as whole, so the last condition refuses it for a plaintext that has
    // bytes; the loop below would otherwise seal an empty segment in their place.
    if (finished() || count > remaining() || !whole || (count == 0 && plainSize_ > 0))
        throw VaultCryptoError("The vault's cryptography failed: a run of segments does not fit the file.");
    std::size_t written = 0;
    std::uint8_t nonce[12];
    std::int64_t offset = 0;
    do {
        const std::int64_t part = std::min(segmentSize, count - offset);
        segmentNonce(nextSegment_, nextSegment_ == segments_ - 1, nonce);
        cipher_->seal(nonce, plain + offset, static_cast<std::size_t>(part), out + written);
        written += static_cast<std::size_t>(part + tagSize);
        offset += part;
        ++nextSegment_;
    } while (offset < count);
    sealedPlain_ += count;
    return written;
}

std::optional<std::pair<ByteRange, std::int64_t>> VaultFormat::cipherRange(ByteRange range, std::int64_t plainSize) {
    const std::int64_t P = plainSize;
    if (P < 0 || P > maxPlainSize) return std::nullopt;
    const std::int64_t L = std::max<std::int64_t>(range.lowerBound, 0);
    const std::int64_t U = std::min(range.upperBound, P);
    if (L >= U && !(L == 0 && P == 0)) return std::nullopt;
    const std::int64_t first = L / segmentSize;
    // U is exclusive, so U - 1 is the last byte wanted: a range that ends at exactly 65,536 stays
    // within segment 0.
    const std::int64_t last = P > 0 ? (U - 1) / segmentSize : 0;
    const std::int64_t start = headerSize + first * storedSegmentSize;
    // The last covered segment may be the file's short one, so its length comes from P. With P =
    // 100,000 and the range 70,000 to 80,000, only segment 1 is needed: start is 65,588 and end is
    // 65,588 + 34,464 + 16 = 100,068.
    const std::int64_t end = headerSize + last * storedSegmentSize + std::min(P - last * segmentSize, segmentSize) + tagSize;
    return std::make_pair(ByteRange{start, end}, first);
}

Bytes VaultFormat::decryptSegments(const Bytes& data, std::int64_t firstSegment, std::int64_t plainSize,
                                   const Bytes& fileNonce, const VaultKey& key) {
    if (data.empty()) return {};
    Bytes fileKey = contentKey(fileNonce, key);
    primitives::AESGCM cipher(fileKey);
    primitives::wipe(fileKey);
    // The last index of the file, not of this run: a run that stops earlier opens all its segments
    // without the flag.
    const std::int64_t last = plainSize > 0 ? (plainSize - 1) / segmentSize : 0;
    // The stored size is an upper bound, since each segment loses its tag; the buffer is trimmed
    // to the real length at the end.
    Bytes out(data.size());
    std::size_t position = 0, produced = 0;
    std::int64_t i = firstSegment;
    std::uint8_t nonce[12];
    while (position < data.size()) {
        const std::size_t k = std::min(data.size() - position, static_cast<std::size_t>(storedSegmentSize));
        if (k < static_cast<std::size_t>(tagSize)) throw VaultError::corrupt("truncated segment");
        const std::size_t length = k - tagSize;
        segmentNonce(i, i == last, nonce);
        // Segments already opened are dropped with out when this throws, so the caller gets no
        // plaintext from a run that fails part way.
        if (!cipher.open(nonce, data.data() + position, length, data.data() + position + length, out.data() + produced))
            throw VaultError::corrupt("segment " + std::to_string(i) + " failed authentication");
        position += k;
        produced += length;
        ++i;
    }
    out.resize(produced);
    return out;
}

std::optional<std::int64_t> VaultFormat::plainSize(std::int64_t cipherSize) {
    const std::int64_t C = cipherSize;
    if (C < headerSize + tagSize) return std::nullopt;
    const std::int64_t body = C - headerSize;
    // Counts the stored segments, rounding up for a short last one. For C = 100,068 the body is
    // 100,032 bytes, which makes k = 2 and P = 100,000.
    const std::int64_t k = body / storedSegmentSize + (body % storedSegmentSize != 0 ? 1 : 0);
    const std::int64_t c = C - tagSize * k;
    const std::int64_t P = c - headerSize;
    if (P < 0 || P > maxPlainSize) return std::nullopt;
    // Counts the tags again from P to catch sizes that no plaintext produces. C = 65,604 gives k =
    // 2 and P = 65,536, but that plaintext has one tag and a size of 65,588, so the result is
    // nothing.
    const std::int64_t t = P > 0 ? tagSize * ((P - 1) / segmentSize + 1) : tagSize;
    if (c + t != C) return std::nullopt;
    return P;
}

std::int64_t VaultFormat::cipherSize(std::int64_t plainSize) {
    if (plainSize <= 0) return headerSize + tagSize;
    // Returned before the sum below, which could overflow for sizes near the top of the 64-bit
    // range.
    if (plainSize > maxPlainSize) return INT64_MAX;
    return headerSize + plainSize + tagSize * ((plainSize - 1) / segmentSize + 1);
}

}  // namespace TolvenmarkVault
