#pragma once
#include <nlohmann/json.hpp>

#include "core/Bytes.h"

namespace TolvenmarkOAuth {

// Deeper than any reply of the services nests (theirs stay within a handful of levels).
constexpr int maxJSONReplyDepth = 32;

// The JSON of a reply body; a discarded value (is_discarded()) when the body is not JSON or nests
// arrays and objects deeper than maxJSONReplyDepth, which is refused before anything is built,
// so a hostile body never costs memory out of proportion to its size.
nlohmann::json parseJSONReply(const CloudCore::Bytes& body);

}  // namespace TolvenmarkOAuth
