/*
 * Turns connection states into their stored texts and back. The switch is the only table, and the
 * reverse lookup searches through it, so the two directions cannot disagree.
 */
#include "core/MountStatus.h"

namespace CloudCore {

std::string_view MountStatus::rawValue(State state) {
    switch (state) {
        case State::connected: return "connected";
        case State::offline: return "offline";
        case State::authenticationFailed: return "authenticationFailed";
        case State::hostKeyMismatch: return "hostKeyMismatch";
        case State::error: return "error";
    }
    return "error";
}

std::optional<MountStatus::State> MountStatus::stateFromRawValue(std::string_view text) {
    // A state left out of this list could be written but never read back.
    for (State s : {State::connected, State::offline, State::authenticationFailed, State::hostKeyMismatch, State::error})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

}  // namespace CloudCore
