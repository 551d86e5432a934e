#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/Dates.h"

namespace CloudCore {

// A drive's connection state as published to the host application.
struct MountStatus {
    enum class State { connected, offline, authenticationFailed, hostKeyMismatch, error };

    State state = State::connected;
    std::optional<std::string> message;
    Date updatedAt{};
    std::optional<std::string> serverHostKey;

    static std::string_view rawValue(State state);
    // Exact, case-sensitive match of the raw values; nothing for any other text.
    static std::optional<State> stateFromRawValue(std::string_view text);

    friend bool operator==(const MountStatus&, const MountStatus&) = default;
};

}  // namespace CloudCore
