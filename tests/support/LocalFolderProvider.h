#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/CloudProvider.h"

namespace TolvenmarkTests {

// A provider over a local folder, for tests and benchmarks: every item id is a path below the
// folder. Each operation can be given a hook that runs before the work (to throw an injected
// failure, sleep, or wait on a gate), and every call is counted.
class LocalFolderProvider : public CloudCore::CloudProvider {
public:
    enum class Operation {
        list, stat, read, write, mkdir, rename, remove, createFile, makeDirectory, move, setAttributes,
        space, flush, flushAll, disconnect,
    };
    // Runs before the operation with the item id (or folder/parent id); may throw or block.
    using Hook = std::function<void(const std::string& id)>;

    explicit LocalFolderProvider(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    // The local path of an item id; throws POSIXError(EINVAL) for ids that leave the folder.
    std::filesystem::path localPath(const std::string& id) const;

    void setHook(Operation op, Hook hook);
    void clearHooks();
    int calls(Operation op) const;
    void resetCalls();
    // A fixed free-space answer (instead of the folder's file system), or none at all.
    void setSpace(std::optional<CloudCore::CloudSpace> space, bool useFolder = false);
    // What wholeWriteLimit() answers (0 unless set): a local pwrite stands in for a whole write.
    void setWholeWriteLimit(std::int64_t limit) { wholeWriteLimit_ = limit; }
    std::int64_t wholeWriteLimit() const override { return wholeWriteLimit_; }
    // What listsCheaply() answers (false unless set).
    void setListsCheaply(bool cheap) { listsCheaply_ = cheap; }
    bool listsCheaply() const override { return listsCheaply_; }

    std::string id() const override { return "local:" + root_.string(); }
    std::string displayName() const override { return "Local folder"; }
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
    CloudCore::CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t> mode,
                                       std::optional<CloudCore::Date> modified) override;
    std::optional<CloudCore::CloudSpace> space() override;
    void disconnect() noexcept override;
    void flush(const std::string& id) override;
    void flushAll() override;

    // The record of an item id as this provider reports it.
    static std::string childID(const std::string& parent, const std::string& name);

private:
    void enter(Operation op, const std::string& id);
    CloudCore::CloudItem record(const std::string& id) const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<Operation, Hook> hooks_;
    std::map<Operation, int> calls_;
    std::optional<CloudCore::CloudSpace> space_;
    bool spaceFromFolder_ = true;
    std::atomic<std::int64_t> wholeWriteLimit_{0};
    std::atomic<bool> listsCheaply_{false};
};

}  // namespace TolvenmarkTests
