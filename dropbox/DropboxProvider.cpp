// Construction, paths, the item of an entry, listing, stat and reads.
#include "dropbox/DropboxProvider.h"

#include <nlohmann/json.hpp>

#include "core/ItemPaths.h"
#include "core/Log.h"
#include "core/Unicode.h"
#include "dropbox/DropboxError.h"
#include "dropbox/DropboxStagingHooks.h"

namespace TolvenmarkDropbox {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::StagingArea;

namespace {

const CloudCore::Log logger("TolvenmarkDropbox", "provider");

// Why a listed entry can't be an item of the folder whose Dropbox path was listed; nothing when
// it can. Its name must be one name (not empty, ".", "..", nor holding "/" or NUL), and the path
// Dropbox gives for it, when it gives one, must be that name in that folder (letter case aside,
// as Dropbox compares paths).
std::optional<std::string> unservable(const DropboxEntry& entry, const std::string& folderPath) {
    const std::string& name = entry.name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return "its name is no file name";
    auto key = [](const std::string& path) { return CloudCore::unicode::nfc(CloudCore::unicode::caseFolded(path)); };
    if (entry.pathDisplay && key(*entry.pathDisplay) != key(folderPath + "/" + name))
        return "its path lies outside the folder";
    return std::nullopt;
}

// A text for a log line: quoted, with control characters and broken UTF-8 escaped.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path defaultStagingDirectory(const CloudCore::UUID& accountID) {
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return temporary / ("tolvenmark-dropbox-" + accountID.uuidString());
}

}  // namespace

DropboxProvider::DropboxProvider(CloudCore::UUID accountID, std::string displayName, DropboxAPI api,
                                 std::optional<std::filesystem::path> stagingDirectory, bool readOnly,
                                 std::string rootPath)
    : id_("dropbox-" + accountID.uuidString()),
      displayName_(std::move(displayName)),
      api_(std::move(api)),
      readOnly_(readOnly),
      stagingDirectory_(stagingDirectory.value_or(defaultStagingDirectory(accountID))),
      rootPath_(rootPath == "/" ? std::string() : std::move(rootPath)),
      hooks_(std::make_unique<Hooks>(*this)) {
    StagingArea::Options options;
    options.directory = stagingDirectory_;
    options.readOnly = readOnly_;
    options.fetchChunk = DropboxAPI::uploadChunk;
    staging_ = std::make_unique<StagingArea>(options, *hooks_);
}

DropboxProvider::~DropboxProvider() = default;

std::string DropboxProvider::apiPath(const std::string& id) const {
    if (id.empty() || id == "/") return rootPath_;
    return rootPath_ + id;
}

CloudItem DropboxProvider::item(const DropboxEntry& entry, const std::string& path, const std::string& parent) const {
    CloudItem item;
    item.id = path;
    item.parentID = parent;
    item.name = CloudCore::ItemPaths::name(path);
    item.isDirectory = entry.isFolder();
    item.size = entry.isFolder() ? 0 : entry.size.value_or(0);
    item.mtime = entry.modified().value_or(CloudCore::now());
    item.hash = entry.contentHash;
    if (entry.isFolder()) item.mode = readOnly_ ? 040555 : 040755;
    else item.mode = readOnly_ ? 0100444 : 0100644;
    return item;
}

CloudItem DropboxProvider::stagedView(CloudItem item, const StagingArea::Staged& staged) {
    item.size = staged.size;
    item.mtime = CloudCore::now();
    item.hash.reset();
    return item;
}

void DropboxProvider::store(const CloudItem& item) {
    std::lock_guard lock(lock_);
    items_.insert_or_assign(item.id, item);
}

std::optional<CloudItem> DropboxProvider::cachedItem(const std::string& id) const {
    std::lock_guard lock(lock_);
    auto it = items_.find(CloudCore::ItemPaths::normalized(id));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::optional<StagingArea::Staged> DropboxProvider::stagedEntry(const std::string& id) const {
    return staging_->entry(CloudCore::ItemPaths::normalized(id));
}

std::vector<CloudItem> DropboxProvider::list(const std::string& rawFolder) {
    const std::string folder = CloudCore::ItemPaths::normalized(rawFolder);
    const std::string folderPath = apiPath(folder);
    auto entries = api_.listFolder(folderPath);
    std::erase_if(entries, [&](const DropboxEntry& entry) {
        auto why = unservable(entry, folderPath);
        if (why) logger.warning("Not serving " + quoted(entry.name) + " listed in " + quoted(folder) + ": " + *why + ".");
        return why.has_value();
    });
    auto staged = staging_->entries();
    std::unordered_map<std::string, const StagingArea::Staged*> dirty;
    for (const auto& [path, entry] : staged)
        if (entry.dirty()) dirty.emplace(path, &entry);

    std::vector<CloudItem> result;
    result.reserve(entries.size());
    std::lock_guard lock(lock_);
    std::unordered_map<std::string, bool> listed;
    for (const auto& entry : entries) {
        std::string path = CloudCore::ItemPaths::child(folder, entry.name);
        CloudItem made = item(entry, path, folder);
        if (auto it = dirty.find(path); it != dirty.end()) made = stagedView(std::move(made), *it->second);
        items_.insert_or_assign(path, made);
        listed.emplace(path, true);
        result.push_back(std::move(made));
    }
    // Files written here that Dropbox does not list yet (their upload is still to come).
    for (const auto& [path, entry] : dirty) {
        if (CloudCore::ItemPaths::parent(path) != folder || listed.count(path)) continue;
        if (auto known = items_.find(path); known != items_.end()) result.push_back(stagedView(known->second, *entry));
    }
    return result;
}

CloudItem DropboxProvider::stat(const std::string& rawID) {
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    if (id == "/") {
        CloudItem root;
        root.id = "/";
        root.name = "/";
        root.mtime = CloudCore::now();
        root.isDirectory = true;
        root.mode = readOnly_ ? 040555 : 040755;
        return root;
    }
    if (auto staged = staging_->entry(id); staged && staged->dirty()) {
        std::lock_guard lock(lock_);
        if (auto known = items_.find(id); known != items_.end()) return stagedView(known->second, *staged);
    }
    DropboxEntry entry = api_.metadata(apiPath(id));
    // Dropbox finds a path in any letter case; this drive's ids are its names as Dropbox keeps
    // them, so another spelling of an existing name is no item of its own (it would share, and
    // overwrite, that file).
    if (entry.name != CloudCore::ItemPaths::name(id)) throw DropboxError::notFound();
    CloudItem made = item(entry, id, CloudCore::ItemPaths::parent(id));
    store(made);
    return made;
}

Bytes DropboxProvider::read(const std::string& rawID, CloudCore::ByteRange range) {
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    if (auto bytes = staging_->read(id, range)) return std::move(*bytes);
    return api_.download(apiPath(id), range);
}

}  // namespace TolvenmarkDropbox
