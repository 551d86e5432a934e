#pragma once
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TolvenmarkVault/VaultCrypto.h"
#include "core/CloudProvider.h"
#include "core/StagingArea.h"
#include "core/UUID.h"

namespace TolvenmarkVault {

// The provider of a vault folder: plain paths, names, sizes and contents to the volume, over an
// inner provider of any kind rooted at the vault folder, which sees only encrypted names and files
// of the encrypted format (beside "vault.json", which no plain path reaches).
//
// Paths. A plain path maps to its inner path by encrypting each component (VaultNames); listings
// decrypt the inner names and hide every entry this key did not name. Names that are not UTF-8 are
// refused (EILSEQ): they could never be listed again.
//
// Reads decrypt only the segments covering the range; the file nonce and the inner size of each
// file are cached (a read that fails authentication drops them and tries once more, healing a
// cache made stale by a remote replacement). Concurrent reads of one file share its header read.
// A stored file is never read short: one whose length no plaintext gives, or that ends before the
// segments its size promises, fails every read with VaultError::corrupt (EIO). It still lists, with
// its stored length, so that it can be removed.
//
// A new file is created on the inner side at once as a valid encrypted empty file (52 bytes), so an
// inner file never sits there empty: the write of those bytes is sent before the creation returns,
// and its answer is taken before any later use of the inner file (a listing of its folder, a stat,
// a read, an upload, a move or removal); a failure of it is reported by the file's next flush (its
// close), or by flushAll, and the file stays one this mount created, so the upload of its contents
// still writes it whole in place. Writes are staged in plaintext (CloudCore::StagingArea, in the
// folder given) and sealed at flush:
// the copy is encrypted under a fresh file nonce while it is sent in 8 MiB chunks to a temporary
// inner file beside the target (a name no key decrypts), flushed, and moved over the target with
// replacing: the inner file is always either the old or the new file. Changes to the copy wait
// until it has been read whole, so what is sent is the copy as it was at the flush; a change that
// comes meanwhile has the rest sealed at once into a temporary local file, which is sent after
// what was already sealed. A file this
// mount created and has not uploaded since (its inner file is still the 52-byte empty file) whose
// sealed file fits in one write the inner provider applies whole (wholeWriteLimit) is written in
// place instead: that one write turns the old file into the new one.
//
// The key. Nothing tells a wrong key from the vault's own but the names stored with it: a folder
// whose root holds stored entries (names of the stored-name shape) none of which the key decrypts
// is another key's vault. checkKey looks (the load path calls it); every operation then refuses a
// key known not to open the vault (VaultKeyError), and every change of the inner side first makes
// sure it does: while the folder holds no stored entry (an empty vault, which can't tell) or the
// check could not reach the drive, each change looks again until the folder can tell. So nothing
// is ever written under a key that the folder shows to be wrong.
//
// Errors: the inner provider's pass through unchanged; damaged files give VaultError; changes on a
// read-only vault give POSIXError(EROFS) before any other work. Thread-safe: the caches are guarded
// by one mutex that is never held across inner calls.
class VaultProvider : public CloudCore::CloudProvider, private CloudCore::StagingArea::Hooks {
public:
    using Staged = CloudCore::StagingArea::Staged;

    static constexpr std::int64_t fetchChunk = 4 * 1024 * 1024;   // plaintext per read of a first stage
    static constexpr std::int64_t uploadChunk = 8 * 1024 * 1024;  // sealed bytes per inner write

    // Restores the staged files of an earlier run from the staging folder; no inner call; never fails.
    VaultProvider(std::shared_ptr<CloudCore::CloudProvider> inner, VaultKey key, const CloudCore::UUID& accountID,
                  std::string displayName, std::filesystem::path stagingDirectory, bool readOnly);
    ~VaultProvider() override;

    std::string id() const override { return id_; }
    std::string displayName() const override { return displayName_; }

    std::vector<CloudCore::CloudItem> list(const std::string& folder) override;
    CloudCore::CloudItem stat(const std::string& id) override;
    CloudCore::Bytes read(const std::string& id, CloudCore::ByteRange range) override;
    void write(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    CloudCore::CloudItem mkdir(const std::string& parent, const std::string& name) override;
    CloudCore::CloudItem rename(const std::string& id, const std::string& to) override;
    void remove(const std::string& id) override;
    CloudCore::CloudItem createFile(const std::string& parent, const std::string& name,
                                    std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem makeDirectory(const std::string& parent, const std::string& name,
                                       std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem move(const std::string& id, const std::string& toParent, const std::string& newName,
                              bool replacing) override;
    // A size change goes to the staged copy; a time goes with the next upload of a dirty copy, else
    // to the inner file at once; the mode is ignored.
    CloudCore::CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t> mode,
                                       std::optional<CloudCore::Date> modified) override;
    std::optional<CloudCore::CloudSpace> space() override;
    void disconnect() noexcept override;
    void flush(const std::string& id) override;
    // Every dirty copy, then the inner provider's own flushAll (also when nothing was dirty).
    void flushAll() override;
    std::vector<std::vector<CloudCore::ChangeEvent>> changes() override { return {}; }
    // The open that completes a creation here takes over the inner open the creation made, so the
    // file's first upload goes through the handle that created it; its release ends that open.
    void fileOpened(const std::string& id, bool afterCreation) override;
    void fileClosed(const std::string& id) override;

    // Lists the vault folder's root and throws VaultKeyError when it holds stored entries and the key
    // decrypts none of their names; returns when one decrypts, or when there is none to tell by.
    // Throws the inner provider's listing errors (the key stays unchecked).
    void checkKey();

    // The inner path of a plain path ("/" + encrypted components; "" and "/" give "/").
    std::string cipherPath(const std::string& plainPath) const;
    const std::shared_ptr<CloudCore::CloudProvider>& inner() const { return inner_; }
    const CloudCore::StagingArea& staging() const { return staging_; }

private:
    class Sealed;

    enum class KeyState { unknown, opens, wrong };

    struct CachedNonce {
        CloudCore::Bytes nonce;
        std::int64_t cipherSize = 0;
    };

    CloudCore::CloudItem plainItem(const CloudCore::CloudItem& inner, const std::string& path);
    CloudCore::Bytes readDecrypted(const std::string& cipherPath, CloudCore::ByteRange range);
    std::int64_t cipherSize(const std::string& cipherPath);
    CloudCore::Bytes sharedHeader(const std::string& cipherPath);
    std::string encryptedName(const std::string& name) const;
    void requireWritable() const;
    // What the root's entries say of the key: it opens the vault when one name decrypts, it is wrong
    // when stored entries are there and none does; otherwise nothing is learnt.
    void judgeKey(const std::vector<CloudCore::CloudItem>& rootEntries);
    // Throws VaultKeyError when the key is known not to open the vault.
    void refuseWrongKey() const;
    // Before every change of the inner side: the key must not be wrong (checked when unknown).
    void requireKeyOpens();
    // Empties the inner-file caches, and forgets the files created here at or under the paths.
    void forgetInnerFiles(const std::vector<std::string>& paths);
    // Whether the path is a file this mount created that no upload has written since (then no
    // longer).
    bool takeFresh(const std::string& path);
    // Waits for the answers of the creation writes at or under the paths; a failed one stays to be
    // reported.
    void awaitCreations(const std::vector<std::string>& paths);
    // Waits for the answer of the path's creation write and throws its failure (once).
    void reportCreation(const std::string& path);
    // Ends the inner opens of creations at or under the paths that no open took over.
    void releaseCreationOpens(const std::vector<std::string>& paths);
    // Opens that took over a creation below `from` are released by their paths under `to`.
    void moveCreationOpens(const std::string& from, const std::string& to);
    // Creation writes not reported yet below `from` are reported by their paths under `to`.
    void moveCreationWrites(const std::string& from, const std::string& to);
    void uploaded(const std::string& cipherPath, std::int64_t sealedSize);

    // The staging hooks.
    CloudCore::StagingArea::Origin origin(const std::string& path, bool fetch) override;
    CloudCore::Bytes fetch(const std::string& path, const CloudCore::StagingArea::Origin& origin,
                           CloudCore::ByteRange range) override;
    std::unique_ptr<CloudCore::StagingArea::Upload> capture(const std::string& path, const Staged& entry) override;
    std::exception_ptr readOnlyError() const override;
    bool durableManifest(const std::string& path) override;

    const std::string accountID_;
    const std::string id_;
    const std::string displayName_;
    const std::shared_ptr<CloudCore::CloudProvider> inner_;
    const VaultKey key_;
    const bool readOnly_;
    std::atomic<KeyState> keyState_{KeyState::unknown};

    mutable std::mutex mutex_;
    std::unordered_map<std::string, CachedNonce> nonces_;           // by inner path
    std::unordered_map<std::string, std::shared_future<CloudCore::Bytes>> headerFetches_;
    std::unordered_map<std::string, std::int64_t> cipherSizes_;     // by inner path
    // Plain paths of files this mount created whose inner file is still the empty file it made.
    std::unordered_set<std::string> fresh_;
    // The answers of creations' empty-file writes, by plain path: not taken yet, or failed and not
    // reported yet.
    struct CreationWrite {
        std::uint64_t serial = 0;
        std::shared_future<void> answer;
    };
    std::unordered_map<std::string, CreationWrite> creationWrites_;
    std::uint64_t nextCreationWrite_ = 0;
    // Inner opens that creations made and kept, by plain path: waiting for the open that completes
    // the creation (oldest first, a few at most), and taken over by it (their inner paths).
    std::deque<std::pair<std::string, std::string>> creationOpens_;
    std::unordered_map<std::string, std::string> takenOver_;
    static constexpr std::size_t creationOpensKept = 16;

    // Encrypted names by plain name: a name's encryption depends on the name and the key alone, and
    // every operation encrypts each component of its path. Emptied when it reaches its bound.
    mutable std::mutex namesMutex_;
    mutable std::unordered_map<std::string, std::string> encryptedNames_;
    static constexpr std::size_t encryptedNamesKept = 4096;

    CloudCore::StagingArea staging_;  // last: its hooks use the fields above
};

}  // namespace TolvenmarkVault
