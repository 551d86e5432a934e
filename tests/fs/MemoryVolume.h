/*
 * Declares an in-memory volume for tests: a tree of items behind the same operation interfaces a
 * mounted volume implements. Items refer to their parent and children by identifier, and the
 * volume's identifier map turns those back into objects. A test sets the knobs, issues operations
 * whose results come back through reply handlers, then inspects the counters or the items
 * themselves. One mutex guards the item fields, while the counters and the open/close switch are
 * atomic so that they can be read without it.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ThreadPool.h"
#include "platform/fs/FSVolumeOperations.h"

namespace TolvenmarkFSTests {

using namespace TolvenmarkFS;

// One file or directory of the in-memory volume.
class MemoryItem : public FSItem {
public:
    // Identifier and kind are fixed here and have no setter, so they can be read without the
    // volume's mutex, unlike the public fields below.
    MemoryItem(Identifier identifier, bool isDirectory) : identifier_(identifier), isDirectory_(isDirectory) {}
    Identifier itemIdentifier() const override { return identifier_; }
    bool isDirectory() const { return isDirectory_; }

    // Guarded by the volume's mutex.
    Identifier parent = 0;
    std::string name;
    CloudCore::Bytes data;
    std::uint32_t mode = 0;
    timespec mtime{};
    // Holds identifiers, not pointers, so an entry must be resolved through the volume's items_.
    // Iteration follows the sorted names, whatever order the entries were added in.
    std::map<std::string, Identifier> children;
    // A key with no bytes is an attribute with an empty value; a missing key is no attribute at
    // all.
    std::map<std::string, CloudCore::Bytes> xattrs;
    std::uint64_t generation = 1;  // listing version (directories)
    // Callers hold shared_ptr references, so an item can outlive its directory entry. This flag
    // lets such a holder tell.
    bool removed = false;

private:
    Identifier identifier_;
    bool isDirectory_;
};

// A small volume kept in memory, answering from a thread pool like the real one, with knobs to
// delay, fail or misbehave per operation. Operation names: "lookup", "getattr", "setattr",
// "create", "remove", "rename", "enumerate", "read", "write", "open", "close", "getxattr",
// "setxattr", "listxattr".
class MemoryVolume : public FSVolume,
                     public FSVolumeOperations,
                     public FSVolumeOpenCloseOperations,
                     public FSVolumeReadWriteOperations,
                     public FSVolumeXattrOperations,
                     public FSVolumeDataCacheHandler {
public:
    // Kept per operation name in a map of its own, so one operation can carry a delay, a failure
    // code and a misbehaviour at once.
    enum class Misbehaviour { none, replyTwice, dropReply };

    // By default the volume reports itself writable and open/close as inhibited, so a test that
    // wants isOpenCloseInhibited to answer false must ask for it here or through
    // setOpenCloseInhibitedForTests.
    explicit MemoryVolume(bool readOnly = false, bool openCloseInhibited = true);
    ~MemoryVolume() override;

    // --- knobs ---
    void setDelay(const std::string& operation, std::chrono::milliseconds delay);
    // The operation is a plain string, so the compiler cannot catch a misspelling; use the names
    // listed above the class.
    void setFailure(const std::string& operation, int code);  // 0 clears
    void setMisbehaviour(const std::string& operation, Misbehaviour misbehaviour);
    // This is the way to change the flag after construction, because the interface's own
    // setOpenCloseInhibited ignores its argument.
    void setOpenCloseInhibitedForTests(bool inhibited) { openCloseInhibited_ = inhibited; }
    // Called with the operation's name whenever one is handed to the pool (before its delay).
    void setDispatchObserver(std::function<void(const std::string&)> observer);

    // --- direct access, behind the kernel's back ---
    std::shared_ptr<MemoryItem> itemAtPath(const std::string& path);
    void replaceContents(const std::string& path, const std::string& contents);  // size and time kept if same size
    void removeBehindKernel(const std::string& path);
    std::shared_ptr<MemoryItem> addFile(const std::string& directoryPath, const std::string& name,
                                        const std::string& contents, std::uint32_t mode = 0644);

    // --- counters ---
    std::atomic<int> activations{0};
    // Each counter is atomic by itself, but two read in succession are not a joint snapshot while
    // operations are still running.
    std::atomic<int> mounts{0};
    std::atomic<int> unmounts{0};
    std::atomic<int> deactivations{0};
    std::atomic<int> reclaims{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> uploads{0};  // closes after which no write access remained
    std::atomic<int> cacheModeOpens{0};
    std::atomic<int> cacheModeCloses{0};
    std::atomic<int> dispatched{0};  // operations handed to the pool
    // A maximum needs a compare-and-exchange loop when updated from several threads. With a
    // separate load and store, reads of 4096 and 65536 could both see 0, and the smaller, stored
    // last, would win.
    std::atomic<std::size_t> largestRead{0};
    std::atomic<std::size_t> largestWrite{0};
    // Returns a copy, so the caller can examine it while later closes go on.
    std::vector<FSVolumeOpenModes> closeKeptModes();

    // --- FSVolume ---
    bool mountsReadOnly() const override { return readOnly_; }

    // --- FSVolumeOperations ---
    FSVolumeSupportedCapabilities supportedVolumeCapabilities() override;
    FSStatFSResult volumeStatistics() override;
    void activateWithOptions(const FSTaskOptions&, FSItemReply reply) override;
    void deactivateWithOptions(const FSTaskOptions&, FSErrorReply reply) override;
    void mountWithOptions(const FSTaskOptions&, FSErrorReply reply) override;
    void unmountWithReplyHandler(FSVoidReply reply) override;
    void synchronizeWithFlags(FSSyncFlags, FSErrorReply reply) override;
    // The request is a reference that may end with this call, so work deferred to the pool needs
    // its own copy. The shared_ptr keeps the item alive until then.
    void getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item, FSAttributesReply reply) override;
    void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                       FSAttributesReply reply) override;
    void lookupItemNamed(const FSFileName& name, std::shared_ptr<FSItem> directory, FSItemNameReply reply) override;
    void reclaimItem(std::shared_ptr<FSItem> item, FSErrorReply reply) override;
    void readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) override;
    void createItemNamed(const FSFileName& name, FSItem::ItemType type, std::shared_ptr<FSItem> directory,
                         std::shared_ptr<FSItemSetAttributesRequest> attributes, FSItemNameReply reply) override;
    void createSymbolicLinkNamed(const FSFileName&, std::shared_ptr<FSItem>, std::shared_ptr<FSItemSetAttributesRequest>,
                                 const FSFileName&, FSItemNameReply reply) override;
    void createLinkToItem(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>, FSNameReply reply) override;
    void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                    FSErrorReply reply) override;
    void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory, const FSFileName& sourceName,
                    const FSFileName& destinationName, std::shared_ptr<FSItem> destinationDirectory,
                    std::shared_ptr<FSItem> overItem, FSNameReply reply) override;
    void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie startingAtCookie,
                            FSDirectoryVerifier verifier,
                            std::shared_ptr<const FSItemGetAttributesRequest> providingAttributes,
                            std::shared_ptr<FSDirectoryEntryPacker> packer, FSEnumerateReply reply) override;

    // --- open/close ---
    bool isOpenCloseInhibited() override { return openCloseInhibited_; }
    // Deliberately empty: the value chosen by the constructor or the test knob stays in force
    // whatever a caller requests.
    void setOpenCloseInhibited(bool) override {}
    void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSErrorReply reply) override;
    void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes, FSErrorReply reply) override;

    // --- contents ---
    void readFromFile(std::shared_ptr<FSItem> item, std::int64_t offset, std::size_t length,
                      std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) override;
    void writeContents(CloudCore::Bytes contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                       FSByteCountReply reply) override;

    // --- xattrs ---
    void getXattrNamed(const FSFileName& name, std::shared_ptr<FSItem> item, FSDataReply reply) override;
    // The optional keeps "no value" apart from a zero-length value, so a caller can pass either.
    void setXattrNamed(const FSFileName& name, std::optional<CloudCore::Bytes> value, std::shared_ptr<FSItem> item,
                       FSSetXattrPolicy policy, FSErrorReply reply) override;
    void listXattrsOfItem(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) override;

    // --- cache modes ---
    void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, std::int64_t cacheMode, const FSContext&,
                  FSOpenItemReply reply) override;
    // Overloads the closeItem above; the second argument, a context instead of open modes, selects
    // which one runs.
    void closeItem(std::shared_ptr<FSItem> item, const FSContext&, FSVoidReply reply) override;
    void upgradeItem(std::shared_ptr<FSItem> item, std::int64_t cacheMode, const FSContext&,
                     FSUpgradeItemReply reply) override;

    // Reads root_ without locking, so root_ must not be reassigned once other threads use the
    // volume. The returned item's fields still need the mutex.
    std::shared_ptr<MemoryItem> root() const { return root_; }

private:
    // Runs work on the pool after the operation's delay; failures and misbehaviour are applied by
    // the operations through fault().
    void dispatch(const std::string& operation, std::function<void()> work);
    std::optional<FSError> fault(const std::string& operation);
    Misbehaviour misbehaviour(const std::string& operation);
    // The arguments are held by value, so the reply can be given them more than once; moving them
    // into a first call would leave nothing for a second. With no body here, the definition must
    // be visible wherever this is called.
    template <class Reply, class... Args>
    void answer(const std::string& operation, Reply& reply, Args... args);

    // The Locked suffix marks helpers that expect mutex_ to be held already. A std::mutex is not
    // recursive, so they must not lock it again.
    FSItemAttributes attributesLocked(const MemoryItem& item) const;
    std::shared_ptr<MemoryItem> asMemory(const std::shared_ptr<FSItem>& item) const;
    std::shared_ptr<MemoryItem> makeItemLocked(MemoryItem* parent, const std::string& name, bool isDirectory,
                                               std::uint32_t mode);

    bool readOnly_;
    std::atomic<bool> openCloseInhibited_;
    // Mutable so that const members can lock it too.
    mutable std::mutex mutex_;
    // Owns the items. Since items link to each other by identifier only, a directory and its
    // entries form no shared_ptr cycle.
    std::map<FSItem::Identifier, std::shared_ptr<MemoryItem>> items_;
    std::shared_ptr<MemoryItem> root_;
    FSItem::Identifier nextID_ = 3;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, int> failures_;
    std::map<std::string, Misbehaviour> misbehaviours_;
    // Empty until a test sets it. Calling an empty std::function throws, so it has to be checked
    // first.
    std::function<void(const std::string&)> dispatchObserver_;
    std::vector<FSVolumeOpenModes> closeKeptModes_;
    // Must stay the last member: members are destroyed in reverse order, so the pool goes first
    // and work finishing during its teardown still finds the mutex, items and knobs alive.
    CloudCore::ThreadPool pool_{8, "memory-volume"};
};

}  // namespace TolvenmarkFSTests
