#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace CloudCore {

// The places the extension and the host application share: the shared directory (which holds the
// accounts file and every per-drive file) and the keychain access group (which holds every secret).
// Stateless operations; none of them throws.
namespace SharedContainer {

// The application group both programs belong to; it names the shared directory.
inline constexpr std::string_view appGroupID = "K4ZQX9TM2P.tech.vellacorde.tolvenmark";
// The keychain access group of every secret: appGroupID followed by ".shared".
inline constexpr std::string_view keychainAccessGroup = "K4ZQX9TM2P.tech.vellacorde.tolvenmark.shared";

// Creates a directory and its missing parents, each owner-only (0700) whatever the umask allows
// more; directories that exist already are left as they are. True when the path is a directory
// afterwards.
bool createDirectories(const std::filesystem::path& path);

// Takes group and other access off a directory this user owns (the owner's bits stay); one owned
// by another user, or anything that is not a directory, is left alone. Errors are ignored.
void keepToOwner(const std::filesystem::path& path);

// The group container: $XDG_DATA_HOME/<appGroupID>, with $XDG_DATA_HOME defaulting to
// ~/.local/share (a relative or empty $XDG_DATA_HOME is ignored). Nothing when no home directory
// can be found.
std::optional<std::filesystem::path> containerURL();

// The home directory, then "Library/Group Containers", then appGroupID. Neither checks nor creates.
std::filesystem::path fallbackContainerURL();

// The shared directory. With a container: creates it when asked (errors ignored) and returns it
// whether or not it exists. Without one: the fallback path, created when asked, returned only when
// something exists there. New directories are created owner-only (0700). When asked to create,
// an existing directory of this user's (made by hand with group or other access) is made
// owner-only too: it holds every drive's files. Its parents are left as they are.
std::optional<std::filesystem::path> directory(bool createIfNeeded);

}  // namespace SharedContainer
}  // namespace CloudCore
