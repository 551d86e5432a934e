#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Errors.h"

// The vault's keys, its error and its encrypted file format. Everything here is values and
// stateless functions, safe to call from any thread, but for the streaming Sealer (one owner).
namespace TolvenmarkVault {

namespace primitives {
class AESGCM;
}

// The vault's two 256-bit keys: the content key (the 32 random bytes that vault.json wraps and
// that the keychain holds base64-encoded) and the name key derived from it. The bytes are wiped
// when a value is destroyed.
class VaultKey {
public:
    // Takes the raw bytes as the content key and derives the name key from them:
    // HKDF-SHA256(ikm: content key, no salt, info: "tolvenmark.names.v1", 32 bytes).
    // Does not check the length; callers pass exactly 32 bytes. Never fails.
    explicit VaultKey(const CloudCore::Bytes& rawBytes);
    // A new key from 32 bytes of the system's secure random source.
    static VaultKey generate();

    VaultKey(const VaultKey&) = default;
    VaultKey(VaultKey&&) noexcept = default;
    VaultKey& operator=(const VaultKey&);
    VaultKey& operator=(VaultKey&&) noexcept;
    ~VaultKey();

    // The content key's bytes (never the name key's).
    CloudCore::Bytes rawBytes() const { return key_; }
    const CloudCore::Bytes& key() const { return key_; }
    const CloudCore::Bytes& nameKey() const { return nameKey_; }

    friend bool operator==(const VaultKey& a, const VaultKey& b);

private:
    CloudCore::Bytes key_;
    CloudCore::Bytes nameKey_;
};

// The vault's error. It carries no POSIX code and no drive state (it is not a ProviderFailure):
// the volume answers it as EIO.
class VaultError : public CloudCore::Error {
public:
    enum class Kind { corrupt, wrongPassword, unsupportedFormat };

    // "Encrypted data is damaged or was changed: " + detail. The details used: "short header",
    // "not a vault file", "truncated segment", "segment N failed authentication" and
    // "vault.json can't be read".
    static VaultError corrupt(std::string detail) { return VaultError(Kind::corrupt, std::move(detail)); }
    // "That password (or recovery key) doesn't unlock this vault."
    static VaultError wrongPassword() { return VaultError(Kind::wrongPassword); }
    // "This vault was made by a newer Tolvenmark."
    static VaultError unsupportedFormat() { return VaultError(Kind::unsupportedFormat); }

    Kind kind() const { return kind_; }
    // corrupt only: the detail (empty for the other cases).
    const std::string& detail() const { return detail_; }

    std::string errorDescription() const;
    std::string description() const override { return errorDescription(); }

    friend bool operator==(const VaultError& a, const VaultError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    explicit VaultError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// A failure of the cryptographic library itself (a cipher that cannot be set up, a key derivation
// that refuses its parameters, no random bytes). Its description never holds key material.
class VaultCryptoError : public CloudCore::Error {
public:
    explicit VaultCryptoError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

// The encrypted file format. A file is a 36-byte header (the magic "TKV1" and a 32-byte random
// file nonce) followed by the plaintext in segments of 65,536 bytes, each sealed on its own with
// AES-256-GCM (16-byte tag, no associated data) under a key derived for the file:
// HKDF-SHA256(ikm: content key, salt: file nonce, info: "tolvenmark.content.v1", 32 bytes).
// Segment i's 12-byte nonce is i as a big-endian 64-bit integer, three zero bytes, and a last byte
// of 1 for the file's last segment, else 0. An empty plaintext is one empty segment (its tag
// alone). There is no length field: the plaintext size follows from the file size.
namespace VaultFormat {

inline constexpr std::int64_t headerSize = 36;
inline constexpr std::int64_t segmentSize = 65'536;
inline constexpr std::int64_t tagSize = 16;
inline constexpr std::int64_t storedSegmentSize = segmentSize + tagSize;
inline constexpr std::array<std::uint8_t, 4> magic = {'T', 'K', 'V', '1'};
inline constexpr std::size_t fileNonceSize = 32;
// The largest plaintext whose encrypted size fits in a signed 64-bit integer.
inline constexpr std::int64_t maxPlainSize =
    (INT64_MAX - headerSize) / storedSegmentSize * segmentSize;

// A fresh header and its file nonce: (magic ‖ nonce, nonce), the nonce from the system's secure
// random source.
std::pair<CloudCore::Bytes, CloudCore::Bytes> makeHeader();

// The 32 nonce bytes of a header (bytes 4–35 of the value; later bytes are ignored).
// Throws VaultError::corrupt: "short header" below 36 bytes, "not a vault file" without the magic.
CloudCore::Bytes fileNonce(const CloudCore::Bytes& fromHeader);

// The per-file AES-256-GCM key of a file nonce.
CloudCore::Bytes contentKey(const CloudCore::Bytes& fileNonce, const VaultKey& key);

// The whole encrypted file of an in-memory plaintext, under a fresh file nonce.
// Throws VaultCryptoError when the cipher fails; nothing partial is returned.
CloudCore::Bytes encrypt(const CloudCore::Bytes& plaintext, const VaultKey& key);

// Streams the plaintext file at source into a new encrypted file at `to` (replaced when it
// exists; owner-only, 0600), a few segments at a time: memory stays flat whatever the size. The
// segment count is fixed by the source's size when the run starts; a source that ends early is
// refused (POSIXError EIO) rather than sealed into a damaged file. File errors are POSIXErrors;
// on any failure `to` is left as far as it was written.
void encryptFile(const std::filesystem::path& source, const std::filesystem::path& to, const VaultKey& key);

// Seals one plaintext whose size is known in advance, front to back, a run of whole segments per
// call: the bytes encryptFile writes, handed to the caller (who may send them while later ones are
// being sealed). One caller at a time.
class Sealer {
public:
    // Under a fresh file nonce from the system's secure random source.
    Sealer(std::int64_t plainSize, const VaultKey& key);
    // Under a given 32-byte file nonce (the fixed-input forms of the tests).
    Sealer(std::int64_t plainSize, const VaultKey& key, const CloudCore::Bytes& fileNonce);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // The 36 bytes that start the file.
    const CloudCore::Bytes& header() const { return header_; }
    // The whole file's length: cipherSize(plainSize).
    std::int64_t sealedSize() const;
    // Plaintext bytes not sealed yet.
    std::int64_t remaining() const { return plainSize_ - sealedPlain_; }
    // Whether every segment has been sealed.
    bool finished() const { return nextSegment_ >= segments_; }

    // Seals the next `length` plaintext bytes, which must be whole segments or reach exactly the
    // plaintext's end (0 bytes seal the empty file's one segment), into `out`: ciphertext and tag of
    // each segment back to back, sealedLength(length) bytes. Returns that count. Throws
    // VaultCryptoError for a length that breaks those rules or when the cipher fails.
    std::size_t seal(const std::uint8_t* plain, std::size_t length, std::uint8_t* out);
    // The bytes seal() writes for `length` plaintext bytes (one tag for 0).
    static std::size_t sealedLength(std::size_t length);

private:
    std::int64_t plainSize_;
    std::int64_t segments_;
    std::int64_t nextSegment_ = 0;
    std::int64_t sealedPlain_ = 0;
    CloudCore::Bytes header_;
    std::unique_ptr<primitives::AESGCM> cipher_;
};

// The encrypted-file range holding every segment that covers a plaintext range, with the index of
// its first segment; nothing when the range holds no plaintext byte (at or past the end), except
// that any range starting at 0 of the empty file gives its one segment ([36, 52), 0).
// A negative lower bound counts as 0; a plain size outside [0, maxPlainSize] gives nothing.
std::optional<std::pair<CloudCore::ByteRange, std::int64_t>> cipherRange(CloudCore::ByteRange range,
                                                                        std::int64_t plainSize);

// The plaintext of a run of whole consecutive segments starting at segment firstSegment of a file
// of plainSize bytes (which fixes which segment carries the last flag). Does not check that the
// run reaches the file's end. Throws VaultError::corrupt: "truncated segment" for a last chunk
// shorter than a tag, "segment N failed authentication" (N absolute) for a segment that does not
// open; VaultCryptoError when the cipher cannot be set up. An empty run gives empty data.
CloudCore::Bytes decryptSegments(const CloudCore::Bytes& data, std::int64_t firstSegment, std::int64_t plainSize,
                                 const CloudCore::Bytes& fileNonce, const VaultKey& key);

// The plaintext size of an encrypted size; nothing for a size no plaintext produces (below 52, or
// a last segment that would hold no plaintext after a full one).
std::optional<std::int64_t> plainSize(std::int64_t cipherSize);

// The encrypted size of a plaintext size: 52 for 0 (and for a negative size), else
// 36 + P + 16·⌈P / 65,536⌉; sizes above maxPlainSize give INT64_MAX.
std::int64_t cipherSize(std::int64_t plainSize);

}  // namespace VaultFormat
}  // namespace TolvenmarkVault
