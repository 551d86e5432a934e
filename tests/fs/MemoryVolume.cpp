/*
 * Keeps a volume in memory for the tests and can be told to be slow, to fail or to answer wrongly.
 * A typical request is checked on the calling thread and passed through dispatch() to the pool,
 * where it asks fault() for an injected error, works under mutex_ and replies through answer().
 * Items live in items_ by identifier while folders hold only names and identifiers, so a change to
 * the tree has to keep both in step. Each folder's generation rises when its children change,
 * which lets a listing notice that it is out of date. Counters such as opens and uploads show a
 * test which calls arrived.
 */
#include "tests/fs/MemoryVolume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace TolvenmarkFSTests {

namespace {

timespec now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

MemoryVolume::MemoryVolume(bool readOnly, bool openCloseInhibited)
    : FSVolume(FSVolumeIdentifier{CloudCore::UUID::random()}, FSFileName("Memory")),
      readOnly_(readOnly),
      openCloseInhibited_(openCloseInhibited) {
    // The root is no folder's child, so its parent is a reserved identifier with no entry in
    // items_. Code that looks up an item's parent therefore has to be given something below the
    // root.
    root_ = std::make_shared<MemoryItem>(FSItem::rootDirectoryIdentifier, true);
    root_->parent = FSItem::parentOfRootIdentifier;
    root_->name.push_back('/');
    root_->mode = S_IFDIR | 0755;
    root_->mtime = now();
    items_[root_->itemIdentifier()] = root_;
}

MemoryVolume::~MemoryVolume() = default;

// The name must match the one given to dispatch(), such as "setattr". The delay is read when an
// operation is dispatched, so work already queued keeps its old one, and operations answered on
// the calling thread, such as "getattr" and "open", do not feel it.
void MemoryVolume::setDelay(const std::string& operation, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[operation] = delay;
}

// The code is an errno, and 0 removes the failure. Most operations look it up when their work
// runs, after the delay, so a failure set while one is waiting still reaches it. Activation,
// unmounting and the extended attribute operations do not ask for it.
void MemoryVolume::setFailure(const std::string& operation, int code) {
    std::lock_guard lock(mutex_);
    if (code == 0) {
        failures_.erase(operation);
    } else {
        failures_[operation] = code;
    }
}

// Takes effect only where the reply goes through answer(). Replies made directly, such as those of
// "open", "activate" and the early refusals, come once as usual.
void MemoryVolume::setMisbehaviour(const std::string& operation, Misbehaviour misbehaviour) {
    std::lock_guard lock(mutex_);
    misbehaviours_[operation] = misbehaviour;
}

std::vector<FSVolumeOpenModes> MemoryVolume::closeKeptModes() {
    std::lock_guard lock(mutex_);
    return closeKeptModes_;
}

void MemoryVolume::setDispatchObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    dispatchObserver_ = std::move(observer);
}

void MemoryVolume::dispatch(const std::string& operation, std::function<void()> work) {
    std::chrono::milliseconds delay{0};
    std::function<void(const std::string&)> observer;
    {
        // The delay and the observer are copied out so that the observer runs without mutex_. It
        // can then call the setters here, which take that lock themselves.
        std::lock_guard lock(mutex_);
        if (auto it = delays_.find(operation); it != delays_.end()) delay = it->second;
        observer = dispatchObserver_;
    }
    dispatched++;
    // Runs on the requesting thread before the work is queued, so an observer that blocks also
    // holds back the operation.
    if (observer) observer(operation);
    pool_.submit([delay, work = std::move(work)] {
        // The wait takes place on a pool thread, so the requester goes on at once while the
        // operation appears slow.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        work();
    });
}

std::optional<FSError> MemoryVolume::fault(const std::string& operation) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(operation); it != failures_.end()) return FSError::posix(it->second);
    return std::nullopt;
}

MemoryVolume::Misbehaviour MemoryVolume::misbehaviour(const std::string& operation) {
    std::lock_guard lock(mutex_);
    auto it = misbehaviours_.find(operation);
    return it == misbehaviours_.end() ? Misbehaviour::none : it->second;
}

// Sends the final reply in the way the test chose for the operation. The handler comes by
// reference because dropping it must clear the caller's own copy; work lambdas that use this are
// mutable for that reason, since their captures would otherwise be const.
template <class Reply, class... Args>
void MemoryVolume::answer(const std::string& operation, Reply& reply, Args... args) {
    switch (misbehaviour(operation)) {
    case Misbehaviour::dropReply:
        reply = nullptr;  // dropped without an answer
        return;
    case Misbehaviour::replyTwice:
        // The arguments are not moved here, because the second call needs them intact.
        reply(args...);
        reply(args...);
        return;
    case Misbehaviour::none:
        reply(std::move(args)...);
        return;
    }
}

// Gives null for a null item and for one of another class. Callers have to check this, and most
// turn it into ENOENT.
std::shared_ptr<MemoryItem> MemoryVolume::asMemory(const std::shared_ptr<FSItem>& item) const {
    return std::dynamic_pointer_cast<MemoryItem>(item);
}

// The caller holds mutex_, since size, mode, time and parent can change under other operations.
FSItemAttributes MemoryVolume::attributesLocked(const MemoryItem& item) const {
    FSItemAttributes a;
    a.setType(item.isDirectory() ? FSItem::ItemType::directory : FSItem::ItemType::file);
    a.setFileID(item.itemIdentifier());
    a.setParentID(item.parent);
    a.setSize(item.isDirectory() ? 0 : item.data.size());
    // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 gives 4096, 4096 stays 4096 and 4097 gives
    // 8192.
    a.setAllocSize(item.isDirectory() ? 0 : (item.data.size() + 4095) / 4096 * 4096);
    a.setMode(item.mode);
    a.setUid(0);
    a.setGid(0);
    a.setLinkCount(item.isDirectory() ? 2 : 1);
    // An item keeps a single time, which serves for all four, so a write moves its birth time too.
    a.setModifyTime(item.mtime);
    a.setAccessTime(item.mtime);
    a.setChangeTime(item.mtime);
    a.setBirthTime(item.mtime);
    return a;
}

// The caller holds mutex_. The new item is entered both in the parent's children and in items_,
// and the generation rises so that a listing in progress is found stale. An existing entry of the
// same name would be pointed at the new item, which is why createItemNamed() looks first.
std::shared_ptr<MemoryItem> MemoryVolume::makeItemLocked(MemoryItem* parent, const std::string& name,
                                                         bool isDirectory, std::uint32_t mode) {
    auto item = std::make_shared<MemoryItem>(nextID_++, isDirectory);
    item->parent = parent->itemIdentifier();
    item->name = name;
    // The type bits come from isDirectory and only the low twelve bits from the mode, so a file
    // asked for with 0644 gets 0100644.
    item->mode = (isDirectory ? S_IFDIR : S_IFREG) | (mode & 07777);
    item->mtime = now();
    parent->children[name] = item->itemIdentifier();
    parent->generation++;
    items_[item->itemIdentifier()] = item;
    return item;
}

// Walks from the root one name at a time and gives null when a name is missing. Empty parts are
// skipped, so "/a//b/" leads to the same item as "a/b", and both "" and "/" give the root. It
// takes mutex_ itself, so callers here use it before locking.
std::shared_ptr<MemoryItem> MemoryVolume::itemAtPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto current = root_;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        auto it = current->children.find(part);
        if (it == current->children.end()) return nullptr;
        current = items_[it->second];
    }
    return current;
}

// The path must lead to an existing item. The time moves only when the size does: replacing five
// bytes with five others leaves the attributes as they were, so only reading shows the change.
void MemoryVolume::replaceContents(const std::string& path, const std::string& contents) {
    auto item = itemAtPath(path);
    std::lock_guard lock(mutex_);
    bool sameSize = item->data.size() == contents.size();
    item->data.assign(contents.begin(), contents.end());
    if (!sameSize) item->mtime = now();
}

// The path must lead to an existing item below the root. No request is involved, so the kernel is
// not told. The item stays in items_ and is only marked, so whoever still holds it can go on using
// it.
void MemoryVolume::removeBehindKernel(const std::string& path) {
    auto item = itemAtPath(path);
    std::lock_guard lock(mutex_);
    auto parent = items_[item->parent];
    parent->children.erase(item->name);
    parent->generation++;
    item->removed = true;
}

std::shared_ptr<MemoryItem> MemoryVolume::addFile(const std::string& directoryPath, const std::string& name,
                                                  const std::string& contents, std::uint32_t mode) {
    // The folder must exist, and it is looked up before the lock because itemAtPath() takes the
    // same mutex.
    auto directory = itemAtPath(directoryPath);
    std::lock_guard lock(mutex_);
    auto item = makeItemLocked(directory.get(), name, false, mode);
    // A mode word with type bits of its own is kept whole (a server's word for a link it resolved).
    if (mode & S_IFMT) item->mode = mode;
    item->data.assign(contents.begin(), contents.end());
    return item;
}

FSVolumeSupportedCapabilities MemoryVolume::supportedVolumeCapabilities() {
    FSVolumeSupportedCapabilities c;
    c.setDoesNotSupportSettingFilePermissions(readOnly_);
    return c;
}

// The figures are fixed: 10 GiB in all, 6 used and 4 free, of which 3 are available to users. Free
// and available differ, so a mix-up between them would show. A read-only volume has nothing
// available.
FSStatFSResult MemoryVolume::volumeStatistics() {
    FSStatFSResult r("tolvenmarkfs");
    r.setBlockSize(4096);
    r.setTotalBytes(10ull << 30);
    r.setFreeBytes(4ull << 30);
    r.setAvailableBytes(readOnly_ ? 0 : 3ull << 30);
    r.setUsedBytes(6ull << 30);
    return r;
}

void MemoryVolume::activateWithOptions(const FSTaskOptions&, FSItemReply reply) {
    activations++;
    // Activation is counted on arrival, but the root item is handed over from the pool, after any
    // delay set for "activate".
    dispatch("activate", [this, reply] { reply(root_, std::nullopt); });
}

void MemoryVolume::deactivateWithOptions(const FSTaskOptions&, FSErrorReply reply) {
    deactivations++;
    reply(std::nullopt);
}

void MemoryVolume::mountWithOptions(const FSTaskOptions&, FSErrorReply reply) {
    mounts++;
    reply(std::nullopt);
}

void MemoryVolume::unmountWithReplyHandler(FSVoidReply reply) {
    dispatch("unmount", [this, reply] {
        // Counted when the work runs and before the reply, so whoever has the reply also sees the
        // count.
        unmounts++;
        reply();
    });
}

void MemoryVolume::synchronizeWithFlags(FSSyncFlags, FSErrorReply reply) { reply(std::nullopt); }

void MemoryVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                                 FSAttributesReply reply) {
    auto memory = asMemory(item);
    if (!memory) {
        reply(std::nullopt, FSError::posix(ENOENT));
        return;
    }
    // Runs on the calling thread, so attribute requests neither wait for the pool nor count as
    // dispatched.
    if (auto error = fault("getattr")) {
        answer("getattr", reply, std::optional<FSItemAttributes>(), error);
        return;
    }
    FSItemAttributes a;
    {
        std::lock_guard lock(mutex_);
        // The attributes are copied under the lock and sent after it is released, so the reply
        // handler may call back into the volume. Most operations below follow this pattern.
        a = attributesLocked(*memory);
    }
    answer("getattr", reply, std::optional<FSItemAttributes>(a), std::optional<FSError>());
}

void MemoryVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                                 FSAttributesReply reply) {
    auto memory = asMemory(item);
    // Refusals that depend only on the arguments come before dispatch(), so they are neither
    // delayed nor counted, and an injected failure does not replace them.
    if (!memory) return reply(std::nullopt, FSError::posix(ENOENT));
    if (readOnly_) return reply(std::nullopt, FSError::posix(EROFS));
    dispatch("setattr", [this, request, memory, reply]() mutable {
        if (auto error = fault("setattr")) return answer("setattr", reply, std::optional<FSItemAttributes>(), error);
        FSItemAttributes a;
        {
            std::lock_guard lock(mutex_);
            // The size is handled first, so a folder is refused before any of its attributes has
            // changed.
            if (request->isValid(FSItem::Attribute::size)) {
                if (memory->isDirectory()) {
                    return reply(std::nullopt, FSError::posix(EISDIR));
                }
                memory->data.resize(request->size());
                memory->mtime = now();
            }
            if (request->isValid(FSItem::Attribute::mode)) {
                // Only the permission bits are replaced. A regular file given 0600 becomes
                // 0100600, and a type in the request is ignored.
                memory->mode = (memory->mode & S_IFMT) | (request->mode() & 07777);
            }
            // Comes after the size change, so a time given by the caller wins over the one set
            // there.
            if (request->isValid(FSItem::Attribute::modifyTime)) memory->mtime = request->modifyTime();
            request->setConsumedAttributes(request->validAttributes());
            a = attributesLocked(*memory);
        }
        answer("setattr", reply, std::optional<FSItemAttributes>(a), std::optional<FSError>());
    });
}

void MemoryVolume::lookupItemNamed(const FSFileName& name, std::shared_ptr<FSItem> directory, FSItemNameReply reply) {
    auto memory = asMemory(directory);
    auto text = name.string();
    // Children are keyed by text, so a name that is not valid UTF-8 cannot match anything and is
    // reported as missing.
    if (!memory || !memory->isDirectory() || !text || text->empty()) {
        return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
    }
    dispatch("lookup", [this, memory, text = *text, reply]() mutable {
        if (auto error = fault("lookup")) {
            return answer("lookup", reply, std::shared_ptr<FSItem>(), std::optional<FSFileName>(), error);
        }
        std::shared_ptr<MemoryItem> child;
        {
            std::lock_guard lock(mutex_);
            if (auto it = memory->children.find(text); it != memory->children.end()) child = items_[it->second];
        }
        // A missing name is answered directly, so a misbehaviour set for "lookup" touches only
        // names that are found and injected failures.
        if (!child) return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
        answer("lookup", reply, std::shared_ptr<FSItem>(child), std::optional<FSFileName>(FSFileName(text)),
               std::optional<FSError>());
    });
}

// Only counts the call. The item stays in items_, so a later lookup of its name gives the same
// object and identifier again.
void MemoryVolume::reclaimItem(std::shared_ptr<FSItem>, FSErrorReply reply) {
    reclaims++;
    reply(std::nullopt);
}

void MemoryVolume::readSymbolicLink(std::shared_ptr<FSItem>, FSNameReply reply) {
    reply(std::nullopt, FSError::posix(EOPNOTSUPP));
}

void MemoryVolume::createItemNamed(const FSFileName& name, FSItem::ItemType type, std::shared_ptr<FSItem> directory,
                                   std::shared_ptr<FSItemSetAttributesRequest> attributes, FSItemNameReply reply) {
    if (readOnly_) return reply(nullptr, std::nullopt, FSError::posix(EROFS));
    auto memory = asMemory(directory);
    auto text = name.string();
    if (!memory || !memory->isDirectory() || !text || text->empty()) {
        return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
    }
    if (type != FSItem::ItemType::file && type != FSItem::ItemType::directory) {
        return reply(nullptr, std::nullopt, FSError::posix(EOPNOTSUPP));
    }
    std::uint32_t mode = attributes->isValid(FSItem::Attribute::mode) ? attributes->mode() : 0644;
    dispatch("create", [this, memory, text = *text, type, mode, attributes, reply]() mutable {
        if (auto error = fault("create")) {
            return answer("create", reply, std::shared_ptr<FSItem>(), std::optional<FSFileName>(), error);
        }
        std::shared_ptr<MemoryItem> item;
        {
            // The search and the insertion share one lock; otherwise two creates of the same name
            // could both miss it and make two items.
            std::lock_guard lock(mutex_);
            if (auto it = memory->children.find(text); it != memory->children.end()) {
                item = items_[it->second];  // an existing item is given back, as a provider would
            } else {
                item = makeItemLocked(memory.get(), text, type == FSItem::ItemType::directory, mode);
            }
        }
        // Only the mode is reported as consumed, so the caller can tell that a size or time in the
        // same request was not applied.
        attributes->setConsumedAttributes(FSItem::Attribute::mode);
        answer("create", reply, std::shared_ptr<FSItem>(item), std::optional<FSFileName>(FSFileName(text)),
               std::optional<FSError>());
    });
}

void MemoryVolume::createSymbolicLinkNamed(const FSFileName&, std::shared_ptr<FSItem>,
                                           std::shared_ptr<FSItemSetAttributesRequest>, const FSFileName&,
                                           FSItemNameReply reply) {
    reply(nullptr, std::nullopt, FSError::posix(readOnly_ ? EROFS : EOPNOTSUPP));
}

void MemoryVolume::createLinkToItem(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>,
                                    FSNameReply reply) {
    reply(std::nullopt, FSError::posix(readOnly_ ? EROFS : EOPNOTSUPP));
}

void MemoryVolume::removeItem(std::shared_ptr<FSItem> item, const FSFileName&, std::shared_ptr<FSItem>,
                              FSErrorReply reply) {
    if (readOnly_) return reply(FSError::posix(EROFS));
    auto memory = asMemory(item);
    if (!memory) return reply(FSError::posix(ENOENT));
    dispatch("remove", [this, memory, reply]() mutable {
        if (auto error = fault("remove")) return answer("remove", reply, error);
        bool empty;
        {
            std::lock_guard lock(mutex_);
            // As the server's answer would: a folder goes only when it is empty.
            empty = memory->children.empty();
            // A file has no children and so counts as empty. The entry is found through the item's
            // own parent and name, which renameItem() keeps current, and not through the
            // arguments. The item itself stays in items_, so holders can still read and write it.
            if (empty) {
                auto parent = items_[memory->parent];
                parent->children.erase(memory->name);
                parent->generation++;
                memory->removed = true;
            }
        }
        if (!empty) return answer("remove", reply, std::optional<FSError>(FSError::posix(ENOTEMPTY)));
        answer("remove", reply, std::optional<FSError>());
    });
}

void MemoryVolume::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem>, const FSFileName&,
                              const FSFileName& destinationName, std::shared_ptr<FSItem> destinationDirectory,
                              std::shared_ptr<FSItem> overItem, FSNameReply reply) {
    if (readOnly_) return reply(std::nullopt, FSError::posix(EROFS));
    auto memory = asMemory(item);
    auto destination = asMemory(destinationDirectory);
    auto text = destinationName.string();
    if (!memory || !destination || !text || text->empty()) return reply(std::nullopt, FSError::posix(ENOENT));
    auto over = asMemory(overItem);
    dispatch("rename", [this, memory, destination, over, text = *text, reply]() mutable {
        if (auto error = fault("rename")) return answer("rename", reply, std::optional<FSFileName>(), error);
        {
            std::lock_guard lock(mutex_);
            // The replaced item has to go first. It usually has the destination name, so erasing
            // it after the insertion below would remove the moved item's new entry.
            if (over) {
                auto overParent = items_[over->parent];
                overParent->children.erase(over->name);
                over->removed = true;
            }
            auto source = items_[memory->parent];
            // Erased before the name and parent change, since they are what finds the old entry.
            // Moving x from folder a to y in folder b erases x from a, then enters the same
            // identifier as y in b.
            source->children.erase(memory->name);
            source->generation++;
            memory->name = text;
            memory->parent = destination->itemIdentifier();
            destination->children[text] = memory->itemIdentifier();
            destination->generation++;
        }
        answer("rename", reply, std::optional<FSFileName>(FSFileName(text)), std::optional<FSError>());
    });
}

void MemoryVolume::enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie startingAtCookie,
                                      FSDirectoryVerifier verifier,
                                      std::shared_ptr<const FSItemGetAttributesRequest> providingAttributes,
                                      std::shared_ptr<FSDirectoryEntryPacker> packer, FSEnumerateReply reply) {
    auto memory = asMemory(directory);
    if (!memory || !memory->isDirectory()) return reply(FSDirectoryVerifierInitial, FSError::posix(ENOENT));
    dispatch("enumerate", [this, memory, startingAtCookie, verifier, providingAttributes, packer, reply]() mutable {
        if (auto error = fault("enumerate")) return answer("enumerate", reply, FSDirectoryVerifierInitial, error);
        struct Entry {
            std::shared_ptr<MemoryItem> item;
            FSItemAttributes attributes;
        };
        std::vector<Entry> entries;
        FSDirectoryVerifier current;
        {
            std::lock_guard lock(mutex_);
            // The generation and the entries are taken under one lock, so the verifier describes
            // exactly this list. Packing then works on the copy without holding up other
            // operations.
            current = memory->generation;
            for (auto& [name, id] : memory->children) {
                auto child = items_[id];
                entries.push_back({child, attributesLocked(*child)});
            }
        }
        // A cookie is a position in the list, and an added or removed child may shift positions,
        // so one from another generation is refused. A listing from the start accepts any
        // verifier.
        if (startingAtCookie != FSDirectoryCookieInitial && verifier != current) {
            return reply(current, FSError::fileSystem(FSError::invalidDirectoryCookie));
        }
        for (std::size_t i = startingAtCookie; i < entries.size(); i++) {
            auto& e = entries[i];
            auto type = e.item->isDirectory() ? FSItem::ItemType::directory : FSItem::ItemType::file;
            // The cookie packed with an entry is the index of the next one: the second entry
            // carries 2, and a call starting at 2 goes on with the third. A false result ends this
            // round, and the reply still counts as a success.
            if (!packer->packEntry(FSFileName(e.item->name), type, e.item->itemIdentifier(), i + 1,
                                   providingAttributes ? &e.attributes : nullptr, e.item)) {
                break;
            }
        }
        answer("enumerate", reply, current, std::optional<FSError>());
    });
}

// Answered on the calling thread. An injected "open" failure applies, but a delay or misbehaviour
// does not, and the open is counted even when it fails.
void MemoryVolume::openItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, FSErrorReply reply) {
    opens++;
    if (auto error = fault("open")) return reply(error);
    reply(std::nullopt);
}

void MemoryVolume::closeItem(std::shared_ptr<FSItem>, FSVolumeOpenModes keepingModes, FSErrorReply reply) {
    closes++;
    {
        std::lock_guard lock(mutex_);
        closeKeptModes_.push_back(keepingModes);
    }
    // While write mode is kept, the close is answered at once. Otherwise it stands for an upload:
    // it goes to the pool and is counted even when the injected failure then makes it fail.
    if (keepingModes & FSVolumeOpenModeWrite) return reply(std::nullopt);
    dispatch("close", [this, reply]() mutable {
        uploads++;
        if (auto error = fault("close")) return answer("close", reply, error);
        answer("close", reply, std::optional<FSError>());
    });
}

void MemoryVolume::readFromFile(std::shared_ptr<FSItem> item, std::int64_t offset, std::size_t length,
                                std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) {
    auto memory = asMemory(item);
    if (!memory) return reply(0, FSError::posix(ENOENT));
    if (memory->isDirectory()) return reply(0, FSError::posix(EISDIR));
    // Records the length asked for, not the bytes delivered, so a test can see how large the
    // requests were.
    if (length > largestRead) largestRead = length;
    dispatch("read", [this, memory, offset, length, buffer, reply]() mutable {
        if (auto error = fault("read")) return answer("read", reply, std::size_t{0}, error);
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            if (offset >= 0 && static_cast<std::size_t>(offset) < memory->data.size()) {
                // The count is held to the request, the bytes left and the buffer. With 10 bytes
                // of data, offset 8 and length 4, two bytes are copied. At or past the end the
                // count stays 0 without an error, which marks the end of the file.
                count = std::min({length, memory->data.size() - static_cast<std::size_t>(offset), buffer->length()});
                std::copy_n(memory->data.begin() + offset, count, buffer->data());
            }
        }
        answer("read", reply, count, std::optional<FSError>());
    });
}

void MemoryVolume::writeContents(CloudCore::Bytes contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                                 FSByteCountReply reply) {
    if (readOnly_) return reply(0, FSError::posix(EROFS));
    auto memory = asMemory(item);
    if (!memory) return reply(0, FSError::posix(ENOENT));
    if (contents.size() > largestWrite) largestWrite = contents.size();
    dispatch("write", [this, memory, contents = std::move(contents), offset, reply]() mutable {
        if (auto error = fault("write")) return answer("write", reply, std::size_t{0}, error);
        {
            std::lock_guard lock(mutex_);
            std::size_t end = static_cast<std::size_t>(offset) + contents.size();
            // The data grows only when the write passes its end. Three bytes at offset 5 of a
            // 4-byte file give an end of 8 and a gap at byte 4; a write inside the file leaves its
            // length alone.
            if (memory->data.size() < end) memory->data.resize(end);
            std::copy(contents.begin(), contents.end(), memory->data.begin() + offset);
            memory->mtime = now();
        }
        answer("write", reply, contents.size(), std::optional<FSError>());
    });
}

void MemoryVolume::getXattrNamed(const FSFileName& name, std::shared_ptr<FSItem> item, FSDataReply reply) {
    auto memory = asMemory(item);
    auto text = name.string();
    if (!memory || !text) return reply(std::nullopt, FSError::posix(ENODATA));
    dispatch("getxattr", [this, memory, text = *text, reply]() mutable {
        std::optional<CloudCore::Bytes> value;
        {
            std::lock_guard lock(mutex_);
            if (auto it = memory->xattrs.find(text); it != memory->xattrs.end()) value = it->second;
        }
        // ENODATA is the errno Linux uses for an attribute that does not exist, as opposed to one
        // that is empty.
        if (!value) return reply(std::nullopt, FSError::posix(ENODATA));
        answer("getxattr", reply, value, std::optional<FSError>());
    });
}

void MemoryVolume::setXattrNamed(const FSFileName& name, std::optional<CloudCore::Bytes> value,
                                 std::shared_ptr<FSItem> item, FSSetXattrPolicy policy, FSErrorReply reply) {
    if (readOnly_) return reply(FSError::posix(EROFS));
    auto memory = asMemory(item);
    auto text = name.string();
    if (!memory || !text) return reply(FSError::posix(ENODATA));
    dispatch("setxattr", [this, memory, text = *text, value, policy, reply]() mutable {
        std::optional<FSError> result;
        {
            std::lock_guard lock(mutex_);
            bool exists = memory->xattrs.count(text) > 0;
            // Existence is checked before anything changes, so a refused request leaves the
            // attributes as they were. A delete gets to the erase only when the attribute exists,
            // and a set without a value stores an empty one.
            if (policy == FSSetXattrPolicyMustCreate && exists) {
                result = FSError::posix(EEXIST);
            } else if ((policy == FSSetXattrPolicyMustReplace || policy == FSSetXattrPolicyDelete) && !exists) {
                result = FSError::posix(ENODATA);
            } else if (policy == FSSetXattrPolicyDelete) {
                memory->xattrs.erase(text);
            } else {
                memory->xattrs[text] = value.value_or(CloudCore::Bytes{});
            }
        }
        answer("setxattr", reply, result);
    });
}

void MemoryVolume::listXattrsOfItem(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) {
    auto memory = asMemory(item);
    // An item of another class gives an empty list and no error.
    if (!memory) return reply(std::vector<FSFileName>{}, std::nullopt);
    dispatch("listxattr", [this, memory, reply]() mutable {
        std::vector<FSFileName> names;
        {
            std::lock_guard lock(mutex_);
            for (auto& [name, value] : memory->xattrs) names.emplace_back(name);
        }
        answer("listxattr", reply, std::optional<std::vector<FSFileName>>(names), std::optional<FSError>());
    });
}

void MemoryVolume::openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, std::int64_t cacheMode,
                            const FSContext&, FSOpenItemReply reply) {
    cacheModeOpens++;
    if ((modes & FSVolumeOpenModeWrite) && readOnly_) return reply(std::nullopt, FSError::posix(EROFS));
    auto memory = asMemory(item);
    // Any nonzero cache mode is granted except on a folder. The reply is immediate and counted
    // apart from plain opens, so opens does not move.
    bool granted = cacheMode != 0 && !(memory && memory->isDirectory());
    reply(FSOpenItemResult{granted}, std::nullopt);
}

// Leaves closes, uploads and the recorded kept modes alone, as it pairs with the cache-mode open
// above.
void MemoryVolume::closeItem(std::shared_ptr<FSItem>, const FSContext&, FSVoidReply reply) {
    cacheModeCloses++;
    reply();
}

void MemoryVolume::upgradeItem(std::shared_ptr<FSItem> item, std::int64_t cacheMode, const FSContext&,
                               FSUpgradeItemReply reply) {
    auto memory = asMemory(item);
    // Follows the same rule as the cache-mode open. No open modes are passed here, so the
    // read-only setting plays no part.
    reply(FSUpgradeItemResult{cacheMode != 0 && !(memory && memory->isDirectory())}, std::nullopt);
}

}  // namespace TolvenmarkFSTests
