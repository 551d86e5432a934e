/*
 * Presents Drive as a tree of paths. Drive addresses items by id and allows equal names in a
 * folder, so list() gives each child a unique local name and records which id its path stands for.
 * fileID() answers from that record and lists the parent of an unknown path, which may resolve
 * further parents up to the root id set at construction. Staged copies with local changes take
 * precedence over Drive's figures. The lock guards the maps of ids, items and recent creations and
 * is not held during a request to Drive.
 */
#include "google/GoogleDriveProvider.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "google/GoogleDriveError.h"

namespace TolvenmarkGoogle {

using CloudCore::Bytes;
using CloudCore::ByteRange;
using CloudCore::CloudItem;
using namespace CloudCore::ItemPaths;

namespace {

// The leading octal digits are the file type (040000 directory, 0100000 regular file), the last
// three the permissions; the read-only pair drops the write bits.
constexpr std::uint32_t folderMode = 040755, fileMode = 0100644;
constexpr std::uint32_t readOnlyFolderMode = 040555, readOnlyFileMode = 0100444;

// The account id keeps accounts apart and gives the same directory name on each run, so earlier
// staged copies can be found again.
std::filesystem::path defaultStagingDirectory(const CloudCore::UUID& accountID) {
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return temporary / ("tolvenmark-gdrive-" + accountID.uuidString());
}

CloudCore::StagingArea::Options stagingOptions(std::filesystem::path directory, bool readOnly) {
    CloudCore::StagingArea::Options options;
    options.directory = std::move(directory);
    options.readOnly = readOnly;
    options.fetchChunk = GoogleDriveProvider::fetchRange;
    options.requireFileID = true;
    return options;
}

// The characters of a UTF-8 text (a lead byte and its continuation bytes count as one).
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é" count
    // once.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The first `count` characters of a UTF-8 text.
std::string leadingCharacters(const std::string& text, std::size_t count) {
    std::size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the next character, so a cut never splits one; a shorter
            // text comes back whole.
            if (seen == count) break;
            ++seen;
        }
    }
    return text.substr(0, i);
}

// The extension table of the system (/etc/mime.types), read once.
const std::map<std::string, std::string>& mimeTable() {
    // Initialised once even with several threads calling; if the file can't be opened the table
    // stays empty and mimeType() falls back to its default.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> out;
        std::ifstream file("/etc/mime.types");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, extension;
            // A line is a type and its extensions, as in "image/jpeg jpeg jpg". emplace does not
            // overwrite, so the first type to list an extension keeps it.
            if (!(words >> type) || type.find('/') == std::string::npos) continue;
            while (words >> extension) out.emplace(extension, type);
        }
        return out;
    }();
    return table;
}

}  // namespace

GoogleDriveProvider::GoogleDriveProvider(const CloudCore::UUID& accountID, std::string displayName, DriveAPI api,
                                         std::optional<std::filesystem::path> stagingDirectory, bool readOnly,
                                         std::string rootFolderID)
    : id_("gdrive-" + accountID.uuidString()),
      displayName_(std::move(displayName)),
      api_(std::move(api)),
      readOnly_(readOnly),
      hooks_(makeHooks(*this)) {
    // Ends the recursion of fileID() and list(): without this entry, looking up "/" would list its
    // parent, which is "/" again.
    fileIDs_["/"] = std::move(rootFolderID);
    staging_ = std::make_unique<CloudCore::StagingArea>(
        stagingOptions(stagingDirectory.value_or(defaultStagingDirectory(accountID)), readOnly), *hooks_);
    // Copies of an earlier run go back to the files they were made from.
    std::lock_guard guard(lock_);
    for (const auto& [path, entry] : staging_->entries())
        if (entry.fileID) fileIDs_[path] = *entry.fileID;
}

// MARK: - Local names

std::string GoogleDriveProvider::localName(const std::string& driveName) {
    std::string name = driveName;
    // A local name can't contain a slash, and "." and ".." are reserved: "a/b" becomes "a:b", and
    // ".." becomes "_..".
    std::replace(name.begin(), name.end(), '/', ':');
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

namespace {

// The name with " (" + tag + ")" before its extension (after a name without one, or a hidden name).
std::string withTag(const std::string& name, const std::string& tag) {
    std::string suffix = " (" + tag + ")";
    auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // "report.pdf" with the tag "x" gives "report (x).pdf". For ".bashrc" the extension and its
    // dot are the whole name (6 + 1 = 7), so the tag goes to the end.
    if (!extension.empty() && characterCount(extension) + 1 < characterCount(name))
        return name.substr(0, dot) + suffix + "." + extension;
    return name + suffix;
}

}  // namespace

std::string GoogleDriveProvider::suffixedName(const std::string& name, const std::string& fileID) {
    return withTag(name, leadingCharacters(fileID, 6));
}

std::map<std::string, std::string> GoogleDriveProvider::uniqueLocalNames(const std::vector<DriveFile>& files) {
    std::map<std::string, std::vector<const DriveFile*>> groups;
    // Grouped by local name, since the different Drive names "a/b" and "a:b" both become "a:b".
    for (const auto& f : files) groups[localName(f.name)].push_back(&f);

    std::map<std::string, std::string> names;
    std::set<std::string> taken;
    // Held back until each group has placed its plain name, so that a suffixed name can't take one
    // of those.
    std::vector<std::pair<std::string, const DriveFile*>> suffixed;
    for (auto& [name, group] : groups) {
        // The oldest item keeps the plain name, so a newer duplicate doesn't change its path.
        // Items without a creation time count as oldest, and the id breaks ties, which makes the
        // result independent of Drive's order.
        std::sort(group.begin(), group.end(), [](const DriveFile* a, const DriveFile* b) {
            auto at = a->createdTime.value_or(CloudCore::dates::distantPast());
            auto bt = b->createdTime.value_or(CloudCore::dates::distantPast());
            if (at != bt) return at < bt;
            return a->id < b->id;
        });
        names[group.front()->id] = name;
        taken.insert(name);
        for (std::size_t i = 1; i < group.size(); ++i) suffixed.emplace_back(name, group[i]);
    }
    // A suffixed name may equal another item's name; two items must never share one path.
    for (const auto& [name, file] : suffixed) {
        // For "a.txt" with the id "1AbCdEfg" the candidates are "a (1AbCdE).txt", then "a
        // (1AbCdEfg).txt", then "a (1AbCdEfg 2).txt" and so on until one is free.
        std::string candidate = suffixedName(name, file->id);
        if (taken.count(candidate)) candidate = withTag(name, file->id);
        for (int n = 2; taken.count(candidate); ++n) candidate = withTag(name, file->id + " " + std::to_string(n));
        names[file->id] = candidate;
        taken.insert(candidate);
    }
    return names;
}

std::string GoogleDriveProvider::mimeType(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    // The lookup is exact, so "PNG" is lowered to "png". Bytes go in as unsigned char because
    // tolower is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& table = mimeTable();
    auto it = table.find(extension);
    return it == table.end() ? "application/octet-stream" : it->second;
}

// MARK: - Items

CloudItem GoogleDriveProvider::item(const DriveFile& file, const std::string& path, const std::string& parent,
                                    bool stagedOverride) const {
    CloudItem item;
    item.id = path;
    item.parentID = parent;
    item.name = name(path);
    item.isDirectory = file.isFolder();
    // A negative size from a reply would read as a huge file.
    item.size = item.isDirectory ? 0 : std::max<std::int64_t>(file.byteSize(), 0);
    item.mtime = file.modifiedTime ? *file.modifiedTime : file.createdTime ? *file.createdTime : CloudCore::Date{};
    item.hash = file.md5Checksum;
    item.mode = item.isDirectory ? (readOnly_ ? readOnlyFolderMode : folderMode)
                                 : (readOnly_ ? readOnlyFileMode : fileMode);
    if (stagedOverride) {
        // A dirty copy differs from what Drive holds, so its size counts, and the checksum is
        // cleared because it describes Drive's content.
        if (auto entry = staging_->entry(path); entry && entry->dirty()) {
            item.size = entry->size;
            item.mtime = CloudCore::now();
            item.hash.reset();
        }
    }
    return item;
}

CloudItem GoogleDriveProvider::rootItem() const {
    CloudItem root;
    // Built without a request, so the root can be described even while Drive is out of reach.
    root.id = "/";
    root.name = "/";
    root.mtime = CloudCore::now();
    root.isDirectory = true;
    root.mode = readOnly_ ? readOnlyFolderMode : folderMode;
    return root;
}

void GoogleDriveProvider::remember(const std::string& path, const CloudItem& item) {
    std::lock_guard guard(lock_);
    items_[path] = item;
}

// MARK: - Paths and listings

std::string GoogleDriveProvider::fileID(const std::string& rawPath) {
    const std::string path = normalized(rawPath);
    {
        // The lock is confined to this block because list() below takes it too.
        std::lock_guard guard(lock_);
        if (auto it = fileIDs_.find(path); it != fileIDs_.end()) return it->second;
    }
    // With only the root known, "/a/b/c" lists "/a/b", which needs its own id and so lists "/a",
    // which in turn lists "/".
    list(parent(path));
    std::lock_guard guard(lock_);
    if (auto it = fileIDs_.find(path); it != fileIDs_.end()) return it->second;
    // Also the answer for Google's own documents, which list() leaves out.
    throw GoogleDriveError::notFound();
}

std::vector<CloudItem> GoogleDriveProvider::list(const std::string& rawFolder) {
    const std::string folder = normalized(rawFolder);
    const std::string folderID = fileID(folder);
    std::vector<DriveFile> files = api_.children(folderID);
    // Google's own documents have no plain content to download. They go before names are assigned,
    // so they can't push a real file to a suffixed name.
    std::erase_if(files, [](const DriveFile& f) { return f.isGoogleNative(); });
    auto names = uniqueLocalNames(files);

    // Holds clean and dirty copies alike: only dirty ones override size and time below, but each
    // staged path keeps its cached item alive further down.
    std::map<std::string, CloudCore::StagingArea::Staged> staged;
    for (auto& [path, entry] : staging_->entries())
        if (liesUnder(path, folder)) staged.emplace(path, std::move(entry));

    std::vector<CloudItem> result;
    result.reserve(files.size());
    const auto now = CloudCore::now();
    std::set<std::string> listed;
    std::lock_guard guard(lock_);
    for (const auto& file : files) {
        std::string path = child(folder, names[file.id]);
        CloudItem entry = item(file, path, folder, false);
        // The same override as in item(), here made from the snapshot, so the staging area isn't
        // asked again for each file.
        if (auto s = staged.find(path); s != staged.end() && s->second.dirty()) {
            entry.size = s->second.size;
            entry.mtime = now;
            entry.hash.reset();
        }
        fileIDs_[path] = file.id;
        items_[path] = entry;
        // Drive lists the item now, so its grace ends; if a later listing lacks it, it counts as
        // gone unless staged.
        recentlyCreated_.erase(path);
        listed.insert(path);
        result.push_back(std::move(entry));
    }
    // Items of this folder that Drive did not list: kept while staged or just created here.
    const auto cutoff = now - createdGrace;
    for (auto it = items_.begin(); it != items_.end();) {
        const auto& [path, cached] = *it;
        // The map covers the whole tree, so items of other folders, and those already in the
        // result, are passed over.
        if (cached.parentID != folder || listed.count(path)) {
            ++it;
            continue;
        }
        auto created = recentlyCreated_.find(path);
        if (staged.count(path) || (created != recentlyCreated_.end() && created->second > cutoff)) {
            result.push_back(cached);
            ++it;
        } else {
            // The id goes too, so the next lookup asks Drive again. It is erased first because
            // `path` refers into the items_ entry that the next line destroys.
            fileIDs_.erase(path);
            it = items_.erase(it);
        }
    }
    return result;
}

CloudItem GoogleDriveProvider::stat(const std::string& rawID) {
    const std::string path = normalized(rawID);
    if (path == "/") return rootItem();
    // Needs both a dirty copy and a cached item; the answer then takes no request.
    if (auto entry = staging_->entry(path); entry && entry->dirty()) {
        std::lock_guard guard(lock_);
        if (auto it = items_.find(path); it != items_.end()) {
            CloudItem cached = it->second;
            cached.size = entry->size;
            cached.mtime = CloudCore::now();
            cached.hash.reset();
            return cached;
        }
    }
    // Cached items are not used as the answer here: Drive is asked for the metadata, and the reply
    // refreshes the cache.
    DriveFile file = api_.file(fileID(path));
    CloudItem result = item(file, path, parent(path), false);
    remember(path, result);
    return result;
}

Bytes GoogleDriveProvider::read(const std::string& rawID, ByteRange range) {
    const std::string path = normalized(rawID);
    // The staging area is tried first; the id is looked up and the range downloaded only when it
    // has nothing to give.
    if (auto local = staging_->read(path, range)) return std::move(*local);
    return api_.download(fileID(path), range);
}

// MARK: - Space and account

std::optional<CloudCore::CloudSpace> GoogleDriveProvider::space() {
    DriveAbout about = api_.about();
    // Without a usable limit there is no total to report, so the space is unknown rather than
    // zero.
    if (!about.usage || !about.limit || *about.limit < 1) return std::nullopt;
    std::uint64_t limit = static_cast<std::uint64_t>(*about.limit);
    // Compared before subtracting, as an unsigned difference would wrap: with a limit of 100, a
    // usage of 30 leaves 70, 120 leaves 0, and a negative one leaves 100.
    std::uint64_t free = *about.usage >= 0 && static_cast<std::uint64_t>(*about.usage) < limit
                             ? limit - static_cast<std::uint64_t>(*about.usage)
                             : (*about.usage < 0 ? limit : 0);
    return CloudCore::CloudSpace{limit, free, free};
}

// The account request doubles as the connection test: its errors reach the caller, and a reply
// without an address gives nothing.
std::optional<std::string> GoogleDriveProvider::connect() { return api_.about().email; }

}  // namespace TolvenmarkGoogle
