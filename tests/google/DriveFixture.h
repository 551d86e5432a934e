#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/Dates.h"
#include "google/DriveAPI.h"
#include "google/GoogleDriveProvider.h"
#include "google/GoogleEndpoints.h"
#include "google/GoogleOAuth.h"
#include "google/GoogleTokenSource.h"
#include "platform/http/CurlHTTPTransport.h"
#include "tests/container/TestSupport.h"
#include "tests/support/FakeGoogleDrive.h"

namespace TolvenmarkTest {

// A Drive client over real HTTP to a fresh fake, with the waits of its retries recorded instead
// of slept. The transport is the fixture's own, so its connections close before the fake stops.
struct DriveFixture {
    FakeGoogleDrive fake;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http = std::make_shared<TolvenmarkHTTP::CurlHTTPTransport>();
    TolvenmarkGoogle::GoogleEndpoints endpoints = *TolvenmarkGoogle::GoogleEndpoints::at(fake.baseURL());
    std::string refreshToken = fake.issueRefreshToken();
    TolvenmarkGoogle::GoogleOAuth oauth{FakeGoogleDrive::clientID, TolvenmarkGoogle::GoogleOAuth::driveScopes, http,
                                        endpoints};
    std::shared_ptr<TolvenmarkGoogle::GoogleTokenSource> tokens =
        std::make_shared<TolvenmarkGoogle::GoogleTokenSource>(oauth, refreshToken, [] { return CloudCore::now(); });

    std::mutex sleepLock;
    std::vector<double> sleeps;
    TolvenmarkGoogle::DriveAPI api{tokens, http,
                                   [this](double seconds) {
                                       std::lock_guard guard(sleepLock);
                                       sleeps.push_back(seconds);
                                   },
                                   endpoints};

    std::vector<double> recordedSleeps() {
        std::lock_guard guard(sleepLock);
        return sleeps;
    }
};

// A provider over the fixture's client, staging in a temporary folder of its own.
struct ProviderFixture : DriveFixture {
    containertests::TempDir staging;
    CloudCore::UUID accountID = CloudCore::UUID::random();
    std::unique_ptr<TolvenmarkGoogle::GoogleDriveProvider> provider = make();

    std::unique_ptr<TolvenmarkGoogle::GoogleDriveProvider> make(bool readOnly = false, std::string root = "root") {
        return std::make_unique<TolvenmarkGoogle::GoogleDriveProvider>(accountID, "Drive", api, staging.path(), readOnly,
                                                                       std::move(root));
    }
    std::filesystem::path manifest() const { return staging.path() / "pending.json"; }
};

// The GoogleDriveError a call throws; a test failure when it throws none.
template <class F>
TolvenmarkGoogle::GoogleDriveError driveErrorOf(F&& call) {
    try {
        call();
    } catch (const TolvenmarkGoogle::GoogleDriveError& e) {
        return e;
    }
    ADD_FAILURE() << "no GoogleDriveError was thrown";
    return TolvenmarkGoogle::GoogleDriveError::invalidConfiguration("nothing thrown");
}

}  // namespace TolvenmarkTest
