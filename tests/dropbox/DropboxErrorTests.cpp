/*
 * Pins down what DropboxError's factories produce: the text, the errno value and the mount state,
 * plus equality. One table runs the errors through the accessors, and a second test compares pairs
 * of errors.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "dropbox/DropboxError.h"

namespace {

using TolvenmarkDropbox::DropboxError;
using State = CloudCore::MountStatus::State;

TEST(DropboxError, DescriptionsCodesAndStates) {
    struct Case {
        DropboxError error;
        const char* description;
        int code;
        State state;
    };
    // The factory's argument is appended to a fixed prefix even when it is empty, so the network
    // text ends in a colon and a space; invalidConfiguration passes its text on bare. EACCES
    // stands for two cases with different states: a lost sign-in leaves the connected state, a
    // refused request does not.
    const Case cases[] = {
        {DropboxError::network(""), "Can't reach Dropbox: ", ENOTCONN, State::offline},
        {DropboxError::authenticationFailed("expired"), "Dropbox sign-in is no longer valid: expired", EACCES,
         State::authenticationFailed},
        {DropboxError::invalidConfiguration(""), "", EINVAL, State::error},
        {DropboxError::forbidden("no"), "Dropbox refused the request: no", EACCES, State::connected},
        {DropboxError::server(409, "path/x/.."), "Dropbox error 409: path/x/..", EIO, State::error},
        {DropboxError::server(-1, "m"), "Dropbox error -1: m", EIO, State::error},
        {DropboxError::server(200, "Unexpected response from Dropbox"),
         "Dropbox error 200: Unexpected response from Dropbox", EIO, State::error},
        {DropboxError::notFound(), "Not found on Dropbox.", ENOENT, State::connected},
        {DropboxError::conflict(), "Something with that name is already there.", EEXIST, State::connected},
        {DropboxError::insufficientSpace(), "Your Dropbox is full.", ENOSPC, State::connected},
        {DropboxError::rateLimited(), "Dropbox is rate limiting requests; try again shortly.", EAGAIN, State::error},
        {DropboxError::readOnly(), "This drive is read-only.", EROFS, State::connected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() has to carry the same text as description(), so code that knows only the base
        // exception reports the same thing.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.posixCode(), c.code) << c.description;
        EXPECT_EQ(c.error.mountState(), c.state) << c.description;
    }
}

TEST(DropboxError, Equality) {
    // Kind, status and text all count: 500 and 502 differ with the same text, and two kinds differ
    // even when both were given "x".
    EXPECT_NE(DropboxError::server(500, "x"), DropboxError::server(502, "x"));
    EXPECT_EQ(DropboxError::server(500, "x"), DropboxError::server(500, "x"));
    EXPECT_EQ(DropboxError::conflict(), DropboxError::conflict());
    EXPECT_NE(DropboxError::forbidden("x"), DropboxError::authenticationFailed("x"));
    EXPECT_NE(DropboxError::network("a"), DropboxError::network("b"));
}

}  // namespace
