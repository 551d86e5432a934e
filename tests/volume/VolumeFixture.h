/*
 * Gives volume tests a fixture that runs a TolvenmarkVolume against a temporary local folder
 * standing in for the remote side. The volume answers through reply callbacks, so each helper
 * builds a Waiter, hands its reply to the volume, then blocks until the result arrives and returns
 * it as a plain value. SetUp builds a writable volume, and a test can call makeVolume again for
 * other settings. Tests can also reach the backing folder directly through remote, writeFile and
 * readFile, bypassing the volume.
 */
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>

#include "core/BlockCache.h"
#include "core/MetadataStore.h"
#include "core/MountStatusStore.h"
#include "extension/TolvenmarkVolume.h"
#include "tests/support/LocalFolderProvider.h"

namespace TolvenmarkTests {

using TolvenmarkExtension::TolvenmarkItem;
using TolvenmarkExtension::TolvenmarkVolume;
using TolvenmarkFS::FSError;
using TolvenmarkFS::FSFileName;
using Op = LocalFolderProvider::Operation;

// A temporary directory removed with the fixture.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        // Two random numbers keep directories of parallel runs apart, since create_directories
        // does not fail when the path already exists.
        path = std::filesystem::temp_directory_path() / ("tm-volume-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec, where the other overload
        // would throw out of the destructor and end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    // Binary mode keeps line endings byte for byte, and trunc replaces earlier contents. The
    // stream closes on return, so the data can be read back at once.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file, so check
    // existence separately where the difference matters.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls an operation and waits for its one reply.
template <class... Args>
struct Waiter {
    // Shared ownership lets the callback outlive the Waiter: a reply arriving after get has timed
    // out still finds a valid promise and counter.
    std::shared_ptr<std::promise<std::tuple<Args...>>> promise = std::make_shared<std::promise<std::tuple<Args...>>>();
    std::future<std::tuple<Args...>> future = promise->get_future();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<void(Args...)> reply() {
        return [p = promise, c = calls](Args... args) {
            // Only the first reply sets the promise, because a second set_value would throw. Later
            // replies just raise calls, so two replies leave it at 2.
            if (c->fetch_add(1) == 0) p->set_value(std::make_tuple(std::move(args)...));
        };
    }
    // Call once per Waiter, as future.get() leaves the future without a state to wait on. On
    // timeout the test is marked failed and a value-initialized tuple comes back: null item, zero
    // count and no error, so a missing error alone does not prove success.
    std::tuple<Args...> get() {
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }
};

// A volume over a local folder with a real metadata store and block cache.
class VolumeTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the fixture lets go of the volume, cache and
    // store before the two directories beneath them are deleted.
    TempDir remoteDir;
    TempDir stateDir;
    std::shared_ptr<LocalFolderProvider> provider;
    std::shared_ptr<CloudCore::MetadataStore> metadata;
    std::shared_ptr<CloudCore::BlockCache> cache;
    std::shared_ptr<TolvenmarkVolume> volume;
    CloudCore::UUID accountID = CloudCore::UUID::random();

    void SetUp() override { makeVolume(false); }

    // Can be called repeatedly within a test. Provider, store, cache and volume are replaced,
    // while both directories and accountID stay, so the new volume starts from the files and
    // metadata database left by the previous one.
    void makeVolume(bool readOnly, bool buffersWrites = false) {
        volume.reset();
        provider = std::make_shared<LocalFolderProvider>(remoteDir.path);
        metadata = std::make_shared<CloudCore::MetadataStore>((stateDir.path / "metadata.sqlite").string());
        cache = std::make_shared<CloudCore::BlockCache>(16, 2, 65536, 0, 1, provider);
        TolvenmarkExtension::VolumeConfiguration c;
        c.provider = provider;
        c.metadata = metadata;
        c.cache = cache;
        c.isReadOnly = readOnly;
        c.buffersWrites = buffersWrites;
        c.accountID = accountID;
        c.statusStore = CloudCore::MountStatusStore(stateDir.path);
        c.volumeName = "Test";
        c.volumeID = accountID;
        volume = TolvenmarkVolume::make(std::move(c));
    }

    std::filesystem::path remote(const std::string& rel) { return remoteDir.path / rel; }

    // Operation helpers that wait for the reply.
    std::pair<std::shared_ptr<TolvenmarkItem>, std::optional<FSError>> lookup(std::shared_ptr<TolvenmarkItem> dir,
                                                                            const std::string& name) {
        Waiter<std::shared_ptr<TolvenmarkFS::FSItem>, std::optional<FSFileName>, std::optional<FSError>> w;
        volume->lookupItemNamed(FSFileName(name), dir, w.reply());
        auto [item, n, error] = w.get();
        // The cast gives null both for a null item and for one that is not a TolvenmarkItem.
        return {std::dynamic_pointer_cast<TolvenmarkItem>(item), error};
    }
    std::shared_ptr<TolvenmarkItem> mustLookup(std::shared_ptr<TolvenmarkItem> dir, const std::string& name) {
        auto [item, error] = lookup(dir, name);
        // EXPECT records the failure but does not stop the test, so the returned item may still be
        // null.
        EXPECT_FALSE(error) << name << ": " << (error ? error->description() : "");
        return item;
    }
    std::pair<std::shared_ptr<TolvenmarkItem>, std::optional<FSError>> create(std::shared_ptr<TolvenmarkItem> dir,
                                                                            const std::string& name, bool directory,
                                                                            std::optional<std::uint32_t> mode = {},
                                                                            TolvenmarkFS::FSItemAttributes::Mask* consumed = nullptr) {
        auto request = std::make_shared<TolvenmarkFS::FSItemSetAttributesRequest>();
        // With no mode given, the request goes out without one being set.
        if (mode) request->setMode(*mode);
        Waiter<std::shared_ptr<TolvenmarkFS::FSItem>, std::optional<FSFileName>, std::optional<FSError>> w;
        volume->createItemNamed(FSFileName(name),
                                directory ? TolvenmarkFS::FSItem::ItemType::directory : TolvenmarkFS::FSItem::ItemType::file,
                                dir, request, w.reply());
        auto [item, n, error] = w.get();
        // Read only after the reply, when the volume has had its chance to mark which attributes
        // it consumed.
        if (consumed) *consumed = request->consumedAttributes();
        return {std::dynamic_pointer_cast<TolvenmarkItem>(item), error};
    }
    std::optional<FSError> remove(std::shared_ptr<TolvenmarkItem> item) {
        Waiter<std::optional<FSError>> w;
        // The name x and the root directory are passed whatever the item's real name and parent
        // are, so only the item itself identifies what to remove.
        volume->removeItem(item, FSFileName("x"), volume->rootItem, w.reply());
        return std::get<0>(w.get());
    }
    std::optional<FSError> rename(std::shared_ptr<TolvenmarkItem> item, std::shared_ptr<TolvenmarkItem> to,
                                  const std::string& name, std::shared_ptr<TolvenmarkItem> over = nullptr) {
        Waiter<std::optional<FSFileName>, std::optional<FSError>> w;
        // The source directory is null and the old name is a placeholder, leaving the item to
        // identify the source. Pass over when the target name is already taken by an item to be
        // replaced.
        volume->renameItem(item, nullptr, FSFileName("x"), FSFileName(name), to, over, w.reply());
        return std::get<1>(w.get());
    }
    std::pair<std::size_t, std::optional<FSError>> write(std::shared_ptr<TolvenmarkItem> item, const std::string& data,
                                                         std::int64_t offset) {
        Waiter<std::size_t, std::optional<FSError>> w;
        // Copies by range, so zero bytes inside data are written too. Compare the returned count
        // with data.size() to notice a short write.
        volume->writeContents(CloudCore::Bytes(data.begin(), data.end()), item, offset, w.reply());
        auto [n, error] = w.get();
        return {n, error};
    }
    std::pair<std::string, std::optional<FSError>> read(std::shared_ptr<TolvenmarkItem> item, std::int64_t offset,
                                                        std::size_t length) {
        auto buffer = std::make_shared<TolvenmarkFS::FSMutableFileDataBuffer>(length);
        Waiter<std::size_t, std::optional<FSError>> w;
        volume->readFromFile(item, offset, length, buffer, w.reply());
        auto [n, error] = w.get();
        // Only the n bytes reported are copied, not the whole buffer: asking for 100 and getting a
        // count of 5 yields a 5-character string.
        return {std::string(reinterpret_cast<const char*>(buffer->data()), n), error};
    }
};

}  // namespace TolvenmarkTests
