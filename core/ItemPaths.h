#pragma once
#include <string>

// Item ids as every provider spells them: paths relative to the drive (or vault) root, "/" being
// the root and "" read as "/". Compared byte for byte.
namespace CloudCore::ItemPaths {

// "" → "/"; anything else as it is.
std::string normalized(const std::string& path);
// The path without its last component: "/a" → "/", "/a/b" → "/a", "/" → "/" (trailing "/" ignored).
std::string parent(const std::string& path);
// The last component: "/a/b" → "b", "/" → "/" (trailing "/" ignored).
std::string name(const std::string& path);
// The path of a name in a folder: "/" + name under the root, else folder + "/" + name.
std::string child(const std::string& folder, const std::string& name);
// True when `path` is `prefix` or lies below it ("/" covers every path).
bool liesUnder(const std::string& path, const std::string& prefix);

}  // namespace CloudCore::ItemPaths
