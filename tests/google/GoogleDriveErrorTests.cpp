/*
 * Pins down the values that Drive errors carry, with no network involved: errors built by the
 * factory functions are compared with the text, errno code and mount state expected of them. A
 * second test covers equality between such errors.
 */
#include <gtest/gtest.h>

#include "google/GoogleDriveError.h"

using TolvenmarkGoogle::GoogleDriveError;
using State = CloudCore::MountStatus::State;

TEST(GoogleDriveError, EachCaseDescribesItselfWithItsCodeAndState) {
    struct Case {
        GoogleDriveError error;
        std::string description;
        int code;
        State state;
    };
    // The code alone does not tell cases apart: a revoked sign-in and a forbidden request both
    // give EACCES, but only the first takes the mount out of the connected state. The two empty
    // messages show which kinds add a prefix of their own: network keeps its lead-in,
    // invalidConfiguration is left with nothing.
    const Case cases[] = {
        {GoogleDriveError::network(""), "Can't reach Google Drive: ", ENOTCONN, State::offline},
        {GoogleDriveError::authenticationFailed("revoked"), "Google sign-in is no longer valid: revoked", EACCES,
         State::authenticationFailed},
        {GoogleDriveError::invalidConfiguration(""), "", EINVAL, State::error},
        {GoogleDriveError::forbidden("no"), "Google Drive refused the request: no", EACCES, State::connected},
        {GoogleDriveError::server(503, "Request failed"), "Google Drive error 503: Request failed", EIO, State::error},
        {GoogleDriveError::server(-7, "x"), "Google Drive error -7: x", EIO, State::error},
        {GoogleDriveError::notFound(), "Not found on Google Drive.", ENOENT, State::connected},
        {GoogleDriveError::rateLimited(), "Google Drive is rate limiting requests; try again shortly.", EAGAIN,
         State::error},
        {GoogleDriveError::readOnly(), "Google Drive drives are read-only in this version.", EROFS, State::connected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.posixCode(), c.code) << c.description;
        EXPECT_EQ(c.error.mountState(), c.state) << c.description;
    }
}

TEST(GoogleDriveError, EqualOnlyForTheSameCaseAndPayload) {
    EXPECT_EQ(GoogleDriveError::notFound(), GoogleDriveError::notFound());
    // Here the kind and message match and only the status differs; on the next line the message
    // matches and only the kind differs.
    EXPECT_NE(GoogleDriveError::server(500, "m"), GoogleDriveError::server(502, "m"));
    EXPECT_NE(GoogleDriveError::network("m"), GoogleDriveError::forbidden("m"));
    EXPECT_EQ(GoogleDriveError::forbidden("m"), GoogleDriveError::forbidden("m"));
}
