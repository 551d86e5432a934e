#pragma once
#include <string>

namespace TolvenmarkDropbox::paths {

// Provider paths: "/" is the drive root and "" means it too; a child's path is its folder's path,
// "/" and its name; nothing is normalised further.

inline std::string normalized(const std::string& path) { return path.empty() ? std::string("/") : path; }

inline std::string child(const std::string& folder, const std::string& name) {
    return folder.empty() || folder == "/" ? "/" + name : folder + "/" + name;
}

// The path without its last component; "/" when nothing is left.
inline std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string lastComponent(const std::string& path) {
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace TolvenmarkDropbox::paths
