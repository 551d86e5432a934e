/*
 * Splits, joins and compares item paths as plain text, without touching the file system. Taking a
 * parent or a name first reads "" as "/" and drops trailing slashes, whereas liesUnder compares
 * its arguments exactly as given.
 */
#include "core/ItemPaths.h"

namespace CloudCore::ItemPaths {

namespace {

std::string trimmed(const std::string& path) {
    std::string out = normalized(path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::string normalized(const std::string& path) { return path.empty() ? "/" : path; }

std::string parent(const std::string& path) {
    const std::string p = trimmed(path);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return p.substr(0, slash);
}

std::string name(const std::string& path) {
    const std::string p = trimmed(path);
    if (p == "/") return p;
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string child(const std::string& folder, const std::string& name) {
    const std::string f = normalized(folder);
    return f == "/" ? "/" + name : f + "/" + name;
}

bool liesUnder(const std::string& path, const std::string& prefix) {
    if (prefix == "/" || path == prefix) return true;
    // The slash check respects component borders: "/ab" starts with "/a", but the next character
    // is "b", so it does not lie under it.
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

}  // namespace CloudCore::ItemPaths
