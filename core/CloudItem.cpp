#include "core/CloudItem.h"

#include "core/Unicode.h"

namespace CloudCore {

namespace {
bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || unicode::canonicallyEqual(*a, *b);
}
}  // namespace

bool operator==(const CloudItem& a, const CloudItem& b) {
    return unicode::canonicallyEqual(a.id, b.id) && textEqual(a.parentID, b.parentID) &&
           unicode::canonicallyEqual(a.name, b.name) && a.size == b.size && a.mtime == b.mtime &&
           a.isDirectory == b.isDirectory && a.hash == b.hash && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace CloudCore

size_t std::hash<CloudCore::CloudItem>::operator()(const CloudCore::CloudItem& item) const noexcept {
    using CloudCore::unicode::CanonicalHash;
    size_t h = 0;
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    auto optText = [&](const std::optional<std::string>& t, bool canonical) {
        mix(t ? 1 : 0);
        if (t) mix(canonical ? CanonicalHash{}(*t) : std::hash<std::string>{}(*t));
    };
    auto optNum = [&](const std::optional<std::uint32_t>& v) {
        mix(v ? 1 : 0);
        if (v) mix(std::hash<std::uint32_t>{}(*v));
    };
    mix(CanonicalHash{}(item.id));
    optText(item.parentID, true);
    mix(CanonicalHash{}(item.name));
    mix(std::hash<std::int64_t>{}(item.size));
    mix(std::hash<std::int64_t>{}(item.mtime.time_since_epoch().count()));
    mix(item.isDirectory ? 1 : 0);
    optText(item.hash, false);
    optNum(item.mode);
    optNum(item.uid);
    optNum(item.gid);
    return h;
}
