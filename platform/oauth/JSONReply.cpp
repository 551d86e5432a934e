#include "platform/oauth/JSONReply.h"

namespace TolvenmarkOAuth {

namespace {

// The deepest nesting of arrays and objects, brackets inside strings not counted; stops counting
// once past the limit.
bool nestsWithin(const CloudCore::Bytes& body, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (std::uint8_t c : body) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

}  // namespace

nlohmann::json parseJSONReply(const CloudCore::Bytes& body) {
    if (!nestsWithin(body, maxJSONReplyDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

}  // namespace TolvenmarkOAuth
