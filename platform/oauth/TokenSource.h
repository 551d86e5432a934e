#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "core/Dates.h"

namespace TolvenmarkOAuth {

// What a token source keeps of a refresh: the access token and when it expires. Holds a secret:
// never log or print it.
struct AccessToken {
    std::string value;
    CloudCore::Date expiresAt{};
};

// The machinery of a cloud client's token source (GoogleTokenSource, DropboxTokenSource): hands
// out the last access token while more than `margin` of its life remains, otherwise runs
// `refresh` for a new one. Tokens live in memory only.
//
// Thread safety: any number of threads may ask at once. At most one refresh runs at a time, on
// the thread of the caller that started it; every caller that asks meanwhile waits for it and
// gets its token or, when it fails, the same error. A failed refresh is not kept: the next call
// tries again, and the last token (stale or not) stays until a refresh succeeds. The lock
// guards `current_` and `refreshing_` only; it is never held across the refresh.
//
// A failure reaches every caller as an exception object of its own (made by `copy` while the
// shared one is still held): no two threads end up sharing, and freeing, one exception object.
class TokenSource {
public:
    using Refresh = std::function<AccessToken()>;
    using Clock = std::function<CloudCore::Date()>;
    // A copy of the error, as an exception of its own; an error it can't copy comes back as it is.
    using Copy = std::function<std::exception_ptr(const std::exception_ptr&)>;

    TokenSource(std::chrono::seconds margin, Clock now, Refresh refresh, Copy copy = {});

    // Copies errors of the given types (the first that matches), others not.
    template <class... Errors>
    static Copy copying() {
        return [](const std::exception_ptr& error) { return copyOf<Errors...>(error); };
    }

    // The refresh through an OAuth client whose refresh(refreshToken) gives tokens with an
    // accessToken and an expiresAt, with its own copies of the client and the refresh token.
    template <class OAuth>
    static Refresh refreshThrough(OAuth oauth, std::string refreshToken) {
        return [oauth = std::move(oauth), refreshToken = std::move(refreshToken)] {
            auto tokens = oauth.refresh(refreshToken);
            return AccessToken{std::move(tokens.accessToken), tokens.expiresAt};
        };
    }

    // A token with more than the margin left; throws what the refresh throws.
    std::string accessToken();
    // Forgets the current token, so the next call refreshes; a refresh in flight finishes and
    // stores its result.
    void invalidate();
    // Forgets the current token only when it is the one that was refused: a request that comes
    // back 401 after another one already brought a fresh token leaves that token alone.
    void invalidate(const std::string& refusedToken);

private:
    template <class Error, class... Rest>
    static std::exception_ptr copyOf(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            return std::make_exception_ptr(Error(e));
        } catch (...) {
            if constexpr (sizeof...(Rest) > 0) {
                return copyOf<Rest...>(error);
            } else {
                return error;
            }
        }
    }

    // The error a caller throws: its own copy of the shared one.
    std::exception_ptr ownCopy(const std::exception_ptr& error) const;

    const std::chrono::seconds margin_;
    const Clock now_;
    const Refresh refresh_;
    const Copy copy_;

    std::mutex lock_;
    std::optional<AccessToken> current_;
    std::shared_future<AccessToken> refreshing_;  // valid while a refresh runs
};

}  // namespace TolvenmarkOAuth
