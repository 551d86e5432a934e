#include "TolvenmarkVault/VaultProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "TolvenmarkVault/VaultKeyError.h"
#include "TolvenmarkVault/VaultNames.h"
#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "core/Unicode.h"

namespace TolvenmarkVault {

using CloudCore::ByteRange;
using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::POSIXError;
using CloudCore::StagingArea;
namespace ItemPaths = CloudCore::ItemPaths;

namespace {

constexpr std::uint32_t directoryMode = 040555;
constexpr std::uint32_t fileMode = 0100444;
constexpr std::uint32_t writeBit = 0200;

bool isCorrupt(const VaultError& error) { return error.kind() == VaultError::Kind::corrupt; }

}  // namespace

namespace {

[[noreturn]] void copyError(int error, const char* what) {
    throw POSIXError(error, std::string(what) + ": " + std::strerror(error));
}

// Reads [offset, offset + size) of the file; fewer bytes only where it ends.
std::size_t readAt(int fd, std::uint8_t* out, std::size_t size, std::int64_t offset, const char* what) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out + got, size - got, offset + static_cast<std::int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            copyError(errno, what);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const char* what) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            copyError(errno, what);
        }
        done += static_cast<std::size_t>(n);
    }
}

// A copy that ends before the size it had when the upload started would seal into a damaged file.
[[noreturn]] void copyChanged() { throw POSIXError(EIO, "The staged copy changed while it was being encrypted."); }

// Plaintext read and sealed per step of the sealing thread: 16 segments.
constexpr std::int64_t sealBatch = 16 * VaultFormat::segmentSize;

}  // namespace

// One upload of a staged copy, sent to a temporary inner file beside the target and moved over it
// (or, for a small file this mount created, written over its empty inner file in one write).
//
// A copy whose sealed file fits one chunk is sealed in memory when it is captured. A larger one is
// sealed while it is sent: the copy stays held (StagingArea::Upload::readsCopy), so it is the
// captured version throughout, and a sealing thread reads it a run of segments at a time and hands
// sealed chunks through a queue of one to the sending thread, which writes them to the inner file
// in order. A change that waits for the copy meanwhile makes the sealing thread stop waiting for the
// sender: it seals the rest at once into a temporary local file, lets the copy go, and the sender
// sends that file after the queue. A failure on either side stops both; the sender reports it.
class VaultProvider::Sealed : public StagingArea::Upload {
public:
    // Sealed whole already.
    Sealed(VaultProvider& provider, std::string path, Bytes sealed, std::optional<CloudCore::Date> modified)
        : provider_(provider), path_(std::move(path)), size_(static_cast<std::int64_t>(sealed.size())),
          modified_(modified), sealed_(std::move(sealed)) {}
    // To be sealed while sending, from the open copy (owned from here on) of plainSize bytes.
    Sealed(VaultProvider& provider, std::string path, int copy, std::int64_t plainSize,
           std::optional<CloudCore::Date> modified)
        : provider_(provider), path_(std::move(path)), size_(VaultFormat::cipherSize(plainSize)),
          modified_(modified), copy_(copy), plainSize_(plainSize) {}
    ~Sealed() override {
        stopSealing();
        if (copy_ >= 0) ::close(copy_);
        if (!spill_.empty()) ::unlink(spill_.c_str());
    }

    bool readsCopy() const override { return copy_ >= 0; }
    void copyWanted() noexcept override {
        std::lock_guard lock(mutex_);
        wanted_ = true;
        changed_.notify_all();
    }

    void transfer() override {
        // Sealing starts at once, so that a change waiting for the copy never waits on the inner side.
        if (readsCopy()) sealing_ = std::thread([this] { seal(); });
        try {
            send();
        } catch (...) {
            stopSealing();
            throw;
        }
        stopSealing();
    }

private:
    void send() {
        provider_.requireKeyOpens();
        auto& inner = *provider_.inner_;
        const std::string target = provider_.cipherPath(path_);
        provider_.reportCreation(path_);
        if (provider_.takeFresh(path_) && !readsCopy() && size_ <= inner.wholeWriteLimit()) {
            // The inner file is still the empty file this mount created (52 bytes, no longer than
            // the sealed file), and the whole sealed file goes in one write the inner side applies
            // whole or not at all: the file is the old one or the new one at every moment.
            inner.write(target, sealed_, 0);
            inner.flush(target);
            if (modified_) inner.setAttributes(target, std::nullopt, std::nullopt, modified_);
            provider_.uploaded(target, size_);
            return;
        }
        const std::string folder = ItemPaths::parent(target);
        // No key decrypts this name (it has "." and "-"): listings never show it.
        const std::string temporary = ".tolvenmark-upload-" + CloudCore::UUID::random().uuidString();
        const std::string sent = inner.createFile(folder, temporary, std::nullopt).id;
        try {
            // One open of the temporary file, from its creation to its last write.
            inner.fileOpened(sent, true);
            try {
                if (readsCopy())
                    sendSealing(inner, sent);
                else
                    inner.write(sent, sealed_, 0);
            } catch (...) {
                inner.fileClosed(sent);
                throw;
            }
            inner.fileClosed(sent);
            inner.flush(sent);
            inner.move(sent, folder, ItemPaths::name(target), true);
        } catch (...) {
            try {
                inner.remove(sent);
            } catch (...) {
                // The temporary file stays behind, hidden from listings.
            }
            throw;
        }
        if (modified_) inner.setAttributes(target, std::nullopt, std::nullopt, modified_);
        provider_.uploaded(target, size_);
    }

    // The sender's side: chunks from the queue in order, then the spilled rest, if any.
    void sendSealing(CloudCore::CloudProvider& inner, const std::string& id) {
        std::int64_t offset = 0;
        for (;;) {
            Bytes chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return error_ || !queue_.empty() || spilling_ || done_; });
                if (error_) std::rethrow_exception(error_);
                if (queue_.empty()) {
                    if (!spilling_) break;
                    changed_.wait(lock, [&] { return done_ || error_; });
                    if (error_) std::rethrow_exception(error_);
                    lock.unlock();
                    sendSpill(inner, id, offset);
                    break;
                }
                chunk = std::move(queue_.front());
                queue_.pop_front();
                changed_.notify_all();
            }
            inner.write(id, chunk, offset);
            offset += static_cast<std::int64_t>(chunk.size());
        }
        if (offset != size_) throw POSIXError(EIO, "The sealed file came out shorter than its size.");
    }

    void sendSpill(CloudCore::CloudProvider& inner, const std::string& id, std::int64_t& offset) {
        int fd = ::open(spill_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) copyError(errno, "Unable to read the sealed file");
        try {
            Bytes chunk(static_cast<std::size_t>(uploadChunk));
            for (std::int64_t at = 0;; at += uploadChunk) {
                const std::size_t got = readAt(fd, chunk.data(), chunk.size(), at, "Unable to read the sealed file");
                if (got == 0) break;
                chunk.resize(got);
                inner.write(id, chunk, offset);
                offset += static_cast<std::int64_t>(got);
                if (got < static_cast<std::size_t>(uploadChunk)) break;
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    // The sealing thread: never throws; a failure goes to the sender through error_.
    void seal() noexcept {
        int spill = -1;
        try {
            VaultFormat::Sealer sealer(plainSize_, provider_.key_);
            Bytes plain(static_cast<std::size_t>(std::min(sealBatch, std::max<std::int64_t>(plainSize_, 1))));
            Bytes sealed(VaultFormat::Sealer::sealedLength(plain.size()));
            Bytes chunk;
            chunk.reserve(static_cast<std::size_t>(uploadChunk));
            chunk.insert(chunk.end(), sealer.header().begin(), sealer.header().end());
            std::int64_t read = 0;
            while (!sealer.finished()) {
                const auto want = static_cast<std::size_t>(std::min(sealBatch, sealer.remaining()));
                if (readAt(copy_, plain.data(), want, read, "Unable to read the staged copy") != want) copyChanged();
                read += static_cast<std::int64_t>(want);
                const std::size_t count = sealer.seal(plain.data(), want, sealed.data());
                // The last read of the copy: changes of it may go on.
                if (sealer.finished()) releaseCopy();
                const std::uint8_t* data = sealed.data();
                std::size_t left = count;
                while (left > 0) {
                    if (spill >= 0) {
                        writeAll(spill, data, left, "Unable to write the sealed file");
                        break;
                    }
                    const std::size_t take = std::min(left, static_cast<std::size_t>(uploadChunk) - chunk.size());
                    chunk.insert(chunk.end(), data, data + take);
                    data += take;
                    left -= take;
                    if (chunk.size() == static_cast<std::size_t>(uploadChunk)) spill = hand(chunk, spill);
                }
                if (spill >= 0 && stopped()) return;
            }
            if (spill < 0 && !chunk.empty()) spill = hand(chunk, spill);
            if (spill >= 0) {
                // A failed close of the written file can mean lost data: it must not be sent.
                const int fd = std::exchange(spill, -1);
                if (::close(fd) != 0) copyError(errno, "Unable to write the sealed file");
            }
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        } catch (const Stopped&) {
            // The sender gave up: nothing more to report.
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            changed_.notify_all();
        }
        if (spill >= 0) ::close(spill);
        releaseCopy();
    }

    struct Stopped {};

    // Hands a full (or the last) chunk to the sender: waits for room in the queue unless a change
    // waits for the copy, in which case the chunk and all after it go to the spill file, whose
    // descriptor is returned (-1 while queueing). Throws Stopped when the sender gave up.
    int hand(Bytes& chunk, int spill) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || queue_.empty() || wanted_; });
        if (stop_) throw Stopped{};
        if (queue_.empty()) {
            queue_.push_back(std::move(chunk));
            changed_.notify_all();
            chunk = Bytes();
            chunk.reserve(static_cast<std::size_t>(uploadChunk));
            return spill;
        }
        lock.unlock();
        spill_ = provider_.staging_.directory() / (CloudCore::UUID::random().uuidString() + ".sealed");
        spill = ::open(spill_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (spill < 0) copyError(errno, "Unable to create the sealed file");
        writeAll(spill, chunk.data(), chunk.size(), "Unable to write the sealed file");
        chunk = Bytes();
        lock.lock();
        spilling_ = true;
        changed_.notify_all();
        return spill;
    }

    bool stopped() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    void stopSealing() noexcept {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        if (sealing_.joinable()) sealing_.join();
    }

    VaultProvider& provider_;
    const std::string path_;
    const std::int64_t size_;  // of the sealed file
    const std::optional<CloudCore::Date> modified_;
    const Bytes sealed_;        // the whole sealed file, when sealed at capture
    const int copy_ = -1;       // the copy to seal while sending
    const std::int64_t plainSize_ = 0;

    std::thread sealing_;
    std::filesystem::path spill_;  // set by the sealing thread before spilling_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> queue_;   // sealed chunks, in order, at most one waiting
    bool wanted_ = false;       // a change waits for the copy
    bool spilling_ = false;     // what the queue does not hold goes to spill_
    bool done_ = false;         // the sealing thread sealed everything
    bool stop_ = false;         // the sender gave up (or finished)
    std::exception_ptr error_;  // the sealing thread's failure
};

namespace {

StagingArea::Options stagingOptions(std::filesystem::path directory, bool readOnly) {
    StagingArea::Options options;
    options.directory = std::move(directory);
    options.readOnly = readOnly;
    options.fetchChunk = VaultProvider::fetchChunk;
    return options;
}

}  // namespace

VaultProvider::VaultProvider(std::shared_ptr<CloudCore::CloudProvider> inner, VaultKey key,
                             const CloudCore::UUID& accountID, std::string displayName,
                             std::filesystem::path stagingDirectory, bool readOnly)
    : accountID_(accountID.uuidString()),
      id_("vault-" + accountID_),
      displayName_(std::move(displayName)),
      inner_(std::move(inner)),
      key_(std::move(key)),
      readOnly_(readOnly),
      staging_(stagingOptions(std::move(stagingDirectory), readOnly), *this) {}

VaultProvider::~VaultProvider() = default;

// MARK: - Paths and items

std::string VaultProvider::encryptedName(const std::string& name) const {
    // A name that is not UTF-8 would be stored, but never decrypted for a listing again.
    if (!CloudCore::unicode::isValidUTF8(name)) throw POSIXError(EILSEQ, "The name is not valid UTF-8");
    {
        std::lock_guard lock(namesMutex_);
        if (auto it = encryptedNames_.find(name); it != encryptedNames_.end()) return it->second;
    }
    std::string encrypted = VaultNames::encrypt(name, key_);
    std::lock_guard lock(namesMutex_);
    if (encryptedNames_.size() >= encryptedNamesKept) encryptedNames_.clear();
    encryptedNames_.emplace(name, encrypted);
    return encrypted;
}

std::string VaultProvider::cipherPath(const std::string& plainPath) const {
    std::string out;
    std::size_t start = 0;
    while (start <= plainPath.size()) {
        auto slash = plainPath.find('/', start);
        if (slash == std::string::npos) slash = plainPath.size();
        if (slash > start) out += "/" + encryptedName(plainPath.substr(start, slash - start));
        start = slash + 1;
    }
    return out.empty() ? "/" : out;
}

CloudItem VaultProvider::plainItem(const CloudItem& inner, const std::string& rawPath) {
    const std::string path = ItemPaths::normalized(rawPath);
    std::int64_t size = 0;
    if (!inner.isDirectory) {
        {
            std::lock_guard lock(mutex_);
            cipherSizes_[inner.id] = inner.size;
        }
        // A stored length no plaintext gives is a damaged file. It lists with its stored length (at
        // least 1), so that reading it reaches the vault and fails: with size 0 the kernel would
        // answer every read as an empty file without asking.
        size = VaultFormat::plainSize(inner.size).value_or(std::max<std::int64_t>(inner.size, 1));
        if (auto staged = staging_.entry(path); staged && staged->dirty()) size = staged->size;
    }
    CloudItem item;
    item.id = path;
    if (path != "/") item.parentID = ItemPaths::parent(path);
    item.name = ItemPaths::name(path);
    item.size = size;
    item.mtime = inner.mtime;
    item.isDirectory = inner.isDirectory;
    item.mode = (inner.isDirectory ? directoryMode : fileMode) | (readOnly_ ? 0 : writeBit);
    return item;
}

// MARK: - The key

void VaultProvider::judgeKey(const std::vector<CloudItem>& rootEntries) {
    if (keyState_ != KeyState::unknown) return;
    bool stored = false;
    for (const auto& entry : rootEntries) {
        const std::string name = ItemPaths::name(entry.id);
        if (!VaultNames::looksStored(name)) continue;
        if (VaultNames::decrypt(name, key_)) {
            keyState_ = KeyState::opens;
            return;
        }
        stored = true;
    }
    if (stored) {
        auto unknown = KeyState::unknown;
        keyState_.compare_exchange_strong(unknown, KeyState::wrong);
    }
}

void VaultProvider::refuseWrongKey() const {
    if (keyState_ == KeyState::wrong) throw VaultKeyError(accountID_);
}

void VaultProvider::checkKey() {
    refuseWrongKey();
    judgeKey(inner_->list("/"));
    refuseWrongKey();
}

void VaultProvider::requireKeyOpens() {
    if (keyState_ != KeyState::opens) checkKey();
}

// MARK: - Listing

std::vector<CloudItem> VaultProvider::list(const std::string& rawFolder) {
    const std::string folder = ItemPaths::normalized(rawFolder);
    refuseWrongKey();
    awaitCreations({folder});
    auto entries = inner_->list(cipherPath(folder));
    if (folder == "/") {
        judgeKey(entries);
        refuseWrongKey();
    }
    std::vector<CloudItem> out;
    for (const auto& entry : entries) {
        auto name = VaultNames::decrypt(ItemPaths::name(entry.id), key_);
        if (!name) continue;  // vault.json, and anything else this key did not name
        out.push_back(plainItem(entry, ItemPaths::child(folder, *name)));
    }
    return out;
}

CloudItem VaultProvider::stat(const std::string& rawID) {
    const std::string path = ItemPaths::normalized(rawID);
    refuseWrongKey();
    awaitCreations({path});
    return plainItem(inner_->stat(cipherPath(path)), path);
}

// MARK: - Reads

Bytes VaultProvider::read(const std::string& rawID, ByteRange range) {
    const std::string path = ItemPaths::normalized(rawID);
    if (auto staged = staging_.read(path, range)) return std::move(*staged);
    refuseWrongKey();
    awaitCreations({path});
    const std::string cipher = cipherPath(path);
    try {
        return readDecrypted(cipher, range);
    } catch (const VaultError& error) {
        if (!isCorrupt(error)) throw;
    }
    // A cached nonce or size may belong to a file replaced meanwhile: read both afresh, once.
    {
        std::lock_guard lock(mutex_);
        nonces_.erase(cipher);
        cipherSizes_.erase(cipher);
    }
    return readDecrypted(cipher, range);
}

std::int64_t VaultProvider::cipherSize(const std::string& cipher) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = cipherSizes_.find(cipher); it != cipherSizes_.end()) return it->second;
    }
    const auto size = inner_->stat(cipher).size;
    std::lock_guard lock(mutex_);
    cipherSizes_[cipher] = size;
    return size;
}

Bytes VaultProvider::sharedHeader(const std::string& cipher) {
    std::promise<Bytes> promise;
    std::shared_future<Bytes> header;
    bool reads = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = headerFetches_.find(cipher); it != headerFetches_.end()) {
            header = it->second;
        } else {
            header = promise.get_future().share();
            headerFetches_.emplace(cipher, header);
            reads = true;
        }
    }
    if (reads) {
        // Read on this thread; readers of the same file that come meanwhile wait for it.
        try {
            promise.set_value(inner_->read(cipher, {0, VaultFormat::headerSize}));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        std::lock_guard lock(mutex_);
        headerFetches_.erase(cipher);
    }
    return header.get();
}

Bytes VaultProvider::readDecrypted(const std::string& cipher, ByteRange range) {
    const std::int64_t size = cipherSize(cipher);
    const auto plain = VaultFormat::plainSize(size);
    if (!plain) throw VaultError::corrupt(size < VaultFormat::headerSize ? "short header" : "truncated segment");
    const auto covering = VaultFormat::cipherRange(range, *plain);
    if (!covering) return {};
    const auto& [segments, first] = *covering;
    // Segments missing from the end of the stored file (it is shorter than its known size) would
    // decrypt to fewer bytes than the file holds: never an answer.
    auto requireWhole = [](const Bytes& got, std::int64_t wanted) {
        if (static_cast<std::int64_t>(got.size()) < wanted) throw VaultError::corrupt("truncated segment");
    };

    std::optional<Bytes> nonce;
    {
        std::lock_guard lock(mutex_);
        if (auto it = nonces_.find(cipher); it != nonces_.end() && it->second.cipherSize == size) nonce = it->second.nonce;
    }
    Bytes run;
    if (nonce) {
        run = inner_->read(cipher, segments);
        requireWhole(run, segments.count());
    } else if (first == 0) {
        // The header comes with the segments in one read.
        Bytes whole = inner_->read(cipher, {0, segments.upperBound});
        nonce = VaultFormat::fileNonce(whole);
        requireWhole(whole, segments.upperBound);
        run.assign(whole.begin() + VaultFormat::headerSize, whole.end());
    } else {
        // The header (shared with other readers of the file) and this reader's segments are read
        // together: one round trip, not two.
        auto segmentRead = std::async(std::launch::async, [&] { return inner_->read(cipher, segments); });
        try {
            nonce = VaultFormat::fileNonce(sharedHeader(cipher));
        } catch (...) {
            segmentRead.wait();
            throw;
        }
        run = segmentRead.get();
        requireWhole(run, segments.count());
    }
    {
        std::lock_guard lock(mutex_);
        nonces_[cipher] = CachedNonce{*nonce, size};
    }
    Bytes decrypted = VaultFormat::decryptSegments(run, first, *plain, *nonce, key_);

    const std::int64_t offset = std::max<std::int64_t>(range.lowerBound, 0) - first * VaultFormat::segmentSize;
    const std::int64_t count = std::min(range.upperBound, *plain) - std::max<std::int64_t>(range.lowerBound, 0);
    if (count < 1 || offset < 0) return {};
    if (static_cast<std::int64_t>(decrypted.size()) < offset + count) throw VaultError::corrupt("truncated segment");
    if (offset == 0) {
        decrypted.resize(static_cast<std::size_t>(count));
        return decrypted;
    }
    return Bytes(decrypted.begin() + offset, decrypted.begin() + offset + count);
}

// MARK: - Writes and uploads

void VaultProvider::requireWritable() const {
    if (readOnly_) throw POSIXError(EROFS);
}

void VaultProvider::write(const std::string& id, const Bytes& data, std::int64_t offset) {
    requireWritable();
    refuseWrongKey();
    staging_.write(ItemPaths::normalized(id), data, offset);
}

CloudItem VaultProvider::setAttributes(const std::string& rawID, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t>, std::optional<CloudCore::Date> modified) {
    requireWritable();
    refuseWrongKey();
    const std::string path = ItemPaths::normalized(rawID);
    awaitCreations({path});
    if (size) staging_.truncate(path, *size);
    if (modified && !staging_.setModified(path, *modified)) {
        requireKeyOpens();
        inner_->setAttributes(cipherPath(path), std::nullopt, std::nullopt, modified);
    }
    CloudItem item = stat(path);
    if (auto staged = staging_.entry(path); staged && staged->dirty()) {
        item.size = staged->size;
        item.mtime = staged->modified.value_or(CloudCore::now());
        item.isDirectory = false;
        item.hash.reset();
        item.uid.reset();
        item.gid.reset();
    }
    return item;
}

void VaultProvider::flush(const std::string& id) {
    const std::string path = ItemPaths::normalized(id);
    reportCreation(path);
    staging_.flush(path);
}

void VaultProvider::flushAll() {
    std::exception_ptr first;
    std::vector<std::string> created;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, write] : creationWrites_) created.push_back(path);
    }
    for (const auto& path : created) {
        try {
            reportCreation(path);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    try {
        staging_.flushAll();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    try {
        inner_->flushAll();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

void VaultProvider::uploaded(const std::string& cipher, std::int64_t sealedSize) {
    std::lock_guard lock(mutex_);
    nonces_.erase(cipher);
    cipherSizes_[cipher] = sealedSize;
}

StagingArea::Origin VaultProvider::origin(const std::string& path, bool fetch) {
    if (!fetch) return {};
    {
        // A file created here holds the empty file: there is nothing to fetch, nor to ask about.
        std::lock_guard lock(mutex_);
        if (fresh_.contains(path)) return {};
    }
    return {stat(path).size, std::nullopt};
}

Bytes VaultProvider::fetch(const std::string& path, const StagingArea::Origin&, ByteRange range) {
    return read(path, range);
}

std::unique_ptr<StagingArea::Upload> VaultProvider::capture(const std::string& path, const Staged& entry) {
    // The copy as it is on disk, whatever the entry's size says.
    int fd = ::open(entry.url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) copyError(errno, "Unable to open the staged copy");
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) copyError(errno, "Unable to open the staged copy");
        const std::int64_t size = st.st_size;
        if (size > VaultFormat::maxPlainSize) throw POSIXError(EFBIG, "The staged copy is too large to encrypt.");
        if (VaultFormat::cipherSize(size) > uploadChunk)
            return std::make_unique<Sealed>(*this, path, std::exchange(fd, -1), size, entry.modified);
        VaultFormat::Sealer sealer(size, key_);
        Bytes plain(static_cast<std::size_t>(size));
        if (readAt(fd, plain.data(), plain.size(), 0, "Unable to read the staged copy") != plain.size()) copyChanged();
        ::close(std::exchange(fd, -1));
        Bytes sealed(static_cast<std::size_t>(sealer.sealedSize()));
        std::copy(sealer.header().begin(), sealer.header().end(), sealed.begin());
        sealer.seal(plain.data(), plain.size(), sealed.data() + VaultFormat::headerSize);
        return std::make_unique<Sealed>(*this, path, std::move(sealed), entry.modified);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
}

std::exception_ptr VaultProvider::readOnlyError() const { return std::make_exception_ptr(POSIXError(EROFS)); }

bool VaultProvider::durableManifest(const std::string& path) {
    // A file created here holds only the empty file remotely: a system crash that loses its
    // manifest entry loses no more than the copy's own unsynced bytes.
    std::lock_guard lock(mutex_);
    return !fresh_.contains(path);
}

// MARK: - Namespace

void VaultProvider::forgetInnerFiles(const std::vector<std::string>& paths) {
    // Every inner path below a moved or deleted item changes; the caches refill cheaply.
    std::lock_guard lock(mutex_);
    nonces_.clear();
    cipherSizes_.clear();
    std::erase_if(fresh_, [&](const std::string& created) {
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return ItemPaths::liesUnder(created, path); });
    });
}

bool VaultProvider::takeFresh(const std::string& path) {
    std::lock_guard lock(mutex_);
    return fresh_.erase(path) > 0;
}

void VaultProvider::awaitCreations(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, CreationWrite>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (creationWrites_.empty()) return;
        for (const auto& [created, write] : creationWrites_)
            if (std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return ItemPaths::liesUnder(created, path); }))
                waiting.emplace_back(created, write);
    }
    for (const auto& [created, write] : waiting) {
        try {
            write.answer.get();
        } catch (...) {
            continue;  // kept for the file's flush to report
        }
        std::lock_guard lock(mutex_);
        if (auto it = creationWrites_.find(created); it != creationWrites_.end() && it->second.serial == write.serial)
            creationWrites_.erase(it);
    }
}

void VaultProvider::reportCreation(const std::string& path) {
    CreationWrite write;
    {
        std::lock_guard lock(mutex_);
        auto it = creationWrites_.find(path);
        if (it == creationWrites_.end()) return;
        write = it->second;
    }
    std::exception_ptr failure;
    try {
        write.answer.get();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = creationWrites_.find(path); it != creationWrites_.end() && it->second.serial == write.serial)
            creationWrites_.erase(it);
    }
    if (failure) std::rethrow_exception(failure);
}

CloudItem VaultProvider::createFile(const std::string& parent, const std::string& name, std::optional<std::uint32_t>) {
    requireWritable();
    const std::string folder = ItemPaths::normalized(parent);
    const std::string path = ItemPaths::child(folder, name);
    requireKeyOpens();
    auto item = inner_->createFile(cipherPath(folder), encryptedName(name), std::nullopt);
    // An empty inner file is no valid encrypted file: it gets the empty file's encryption at once.
    // (It held nothing before, so writing it in place loses nothing.) The write is sent now, right
    // behind the creation; its answer is taken before the inner file's next use.
    const Bytes empty = VaultFormat::encrypt({}, key_);
    std::function<void()> answer;
    try {
        inner_->fileOpened(item.id, true);
        try {
            answer = inner_->sendWrite(item.id, empty, 0);
        } catch (...) {
            inner_->fileClosed(item.id);
            throw;
        }
    } catch (...) {
        try {
            inner_->remove(item.id);
        } catch (...) {
            // An empty inner file stays behind; it reads as an empty file.
        }
        throw;
    }
    item.size = static_cast<std::int64_t>(empty.size());
    staging_.drop(path);  // a copy left from an earlier file of that name is not this file's
    // The inner open stays for the open that completes this creation (see fileOpened).
    std::vector<std::string> ended;
    {
        std::lock_guard lock(mutex_);
        fresh_.insert(path);
        creationWrites_.insert_or_assign(
            path, CreationWrite{++nextCreationWrite_, std::async(std::launch::deferred, std::move(answer)).share()});
        for (auto it = creationOpens_.begin(); it != creationOpens_.end();) {
            if (it->first != path) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->second));
            it = creationOpens_.erase(it);
        }
        creationOpens_.emplace_back(path, item.id);
        while (creationOpens_.size() > creationOpensKept) {
            ended.push_back(std::move(creationOpens_.front().second));
            creationOpens_.pop_front();
        }
    }
    for (const auto& cipher : ended) inner_->fileClosed(cipher);
    return plainItem(item, path);
}

void VaultProvider::fileOpened(const std::string& rawID, bool afterCreation) {
    const std::string path = ItemPaths::normalized(rawID);
    std::optional<std::string> ended;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(creationOpens_.begin(), creationOpens_.end(),
                               [&](const auto& entry) { return entry.first == path; });
        if (it == creationOpens_.end()) return;
        if (afterCreation && !takenOver_.contains(path)) {
            takenOver_.emplace(path, std::move(it->second));
        } else {
            ended = std::move(it->second);  // another open: the creation's handle may not serve it
        }
        creationOpens_.erase(it);
    }
    if (ended) inner_->fileClosed(*ended);
}

void VaultProvider::fileClosed(const std::string& rawID) {
    const std::string path = ItemPaths::normalized(rawID);
    std::string cipher;
    {
        std::lock_guard lock(mutex_);
        auto it = takenOver_.find(path);
        if (it == takenOver_.end()) return;
        cipher = std::move(it->second);
        takenOver_.erase(it);
    }
    inner_->fileClosed(cipher);
}

void VaultProvider::releaseCreationOpens(const std::vector<std::string>& paths) {
    std::vector<std::string> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = creationOpens_.begin(); it != creationOpens_.end();) {
            bool under = std::any_of(paths.begin(), paths.end(),
                                     [&](const std::string& p) { return ItemPaths::liesUnder(it->first, p); });
            if (!under) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->second));
            it = creationOpens_.erase(it);
        }
    }
    for (const auto& cipher : ended) inner_->fileClosed(cipher);
}

namespace {

// Moves the entries of `map` at `from` or below it to the same place under `to` (an entry already
// at a new key is replaced).
template <class Map>
void rekeyUnder(Map& map, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> moved;
    for (auto it = map.begin(); it != map.end();) {
        if (!ItemPaths::liesUnder(it->first, from)) {
            ++it;
            continue;
        }
        moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = map.erase(it);
    }
    for (auto& entry : moved) map.insert_or_assign(std::move(entry.first), std::move(entry.second));
}

}  // namespace

void VaultProvider::moveCreationWrites(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // What the move replaced at the target is gone; a failure not reported yet goes with its file.
    std::erase_if(creationWrites_, [&](const auto& entry) {
        return ItemPaths::liesUnder(entry.first, to) && !ItemPaths::liesUnder(entry.first, from);
    });
    rekeyUnder(creationWrites_, from, to);
}

void VaultProvider::moveCreationOpens(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // An open that took over a creation is released by the path its file has then; its inner open
    // is still the one made at the old inner path.
    rekeyUnder(takenOver_, from, to);
}

CloudItem VaultProvider::makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t>) {
    requireWritable();
    const std::string folder = ItemPaths::normalized(parent);
    requireKeyOpens();
    auto item = inner_->makeDirectory(cipherPath(folder), encryptedName(name), std::nullopt);
    return plainItem(item, ItemPaths::child(folder, name));
}

CloudItem VaultProvider::mkdir(const std::string& parent, const std::string& name) {
    return makeDirectory(parent, name, std::nullopt);
}

CloudItem VaultProvider::move(const std::string& rawID, const std::string& toParent, const std::string& newName,
                              bool replacing) {
    requireWritable();
    const std::string path = ItemPaths::normalized(rawID);
    const std::string folder = ItemPaths::normalized(toParent);
    const std::string target = ItemPaths::child(folder, newName);
    const std::string source = cipherPath(path);
    const std::string innerFolder = cipherPath(folder);
    const std::string innerName = encryptedName(newName);
    requireKeyOpens();
    // No upload may run on either path while the remote side changes under it.
    auto hold = staging_.hold({path, target});
    awaitCreations({path, target});
    releaseCreationOpens({path, target});
    auto item = inner_->move(source, innerFolder, innerName, replacing);
    if (target != path) {
        moveCreationOpens(path, target);
        moveCreationWrites(path, target);
    }
    if (target != path) {
        staging_.drop(target);  // what the move replaced
        staging_.rekey(path, target);
    }
    forgetInnerFiles({path, target});
    hold.release();
    return plainItem(item, target);
}

CloudItem VaultProvider::rename(const std::string& rawID, const std::string& to) {
    const std::string path = ItemPaths::normalized(rawID);
    return move(path, ItemPaths::parent(path), to, false);
}

void VaultProvider::remove(const std::string& rawID) {
    requireWritable();
    const std::string path = ItemPaths::normalized(rawID);
    const std::string cipher = cipherPath(path);
    requireKeyOpens();
    auto hold = staging_.hold({path});
    awaitCreations({path});
    releaseCreationOpens({path});
    inner_->remove(cipher);
    {
        // A failed creation write of a file that is gone has nothing left to tell.
        std::lock_guard lock(mutex_);
        std::erase_if(creationWrites_, [&](const auto& entry) { return ItemPaths::liesUnder(entry.first, path); });
    }
    staging_.drop(path);
    forgetInnerFiles({path});
}

std::optional<CloudCore::CloudSpace> VaultProvider::space() { return inner_->space(); }

void VaultProvider::disconnect() noexcept { inner_->disconnect(); }

}  // namespace TolvenmarkVault
