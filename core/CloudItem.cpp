/*
 * Gives CloudItem value equality and a matching hash, both taken over every field, so equal items
 * always hash alike in unordered containers. A field that was hashed but not compared would break
 * that.
 */
#include "core/CloudItem.h"

namespace CloudCore {

bool operator==(const CloudItem& a, const CloudItem& b) {
    return a.id == b.id && a.parentID == b.parentID && a.name == b.name && a.size == b.size && a.mtime == b.mtime &&
           a.isDirectory == b.isDirectory && a.hash == b.hash && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace CloudCore

size_t std::hash<CloudCore::CloudItem>::operator()(const CloudCore::CloudItem& item) const noexcept {
    size_t h = 0;
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    // The presence flag is mixed in before the value, so a missing text and a present but empty
    // one feed different sequences into the hash.
    auto optText = [&](const std::optional<std::string>& t) {
        mix(t ? 1 : 0);
        if (t) mix(std::hash<std::string>{}(*t));
    };
    auto optNum = [&](const std::optional<std::uint32_t>& v) {
        mix(v ? 1 : 0);
        if (v) mix(std::hash<std::uint32_t>{}(*v));
    };
    mix(std::hash<std::string>{}(item.id));
    optText(item.parentID);
    mix(std::hash<std::string>{}(item.name));
    mix(std::hash<std::int64_t>{}(item.size));
    mix(std::hash<std::int64_t>{}(item.mtime.time_since_epoch().count()));
    mix(item.isDirectory ? 1 : 0);
    optText(item.hash);
    optNum(item.mode);
    optNum(item.uid);
    optNum(item.gid);
    return h;
}
