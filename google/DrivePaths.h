#pragma once
#include <string>

namespace TolvenmarkGoogle::drivepaths {

// The provider's paths: "/" is the root; a child of "/" is "/" + name, of any other folder the
// folder, "/" and the name; "" counts as "/".

inline std::string normalized(const std::string& path) { return path.empty() ? std::string("/") : path; }

inline std::string child(const std::string& folder, const std::string& name) {
    return folder == "/" || folder.empty() ? "/" + name : folder + "/" + name;
}

// The path without its last component ("/" when nothing is left).
inline std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace TolvenmarkGoogle::drivepaths
