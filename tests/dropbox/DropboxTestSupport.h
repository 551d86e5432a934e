#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dropbox/DropboxAPI.h"
#include "dropbox/DropboxOAuth.h"
#include "dropbox/DropboxTokenSource.h"
#include "platform/http/CurlHTTPTransport.h"
#include "tests/support/DropboxFakeServer.h"

namespace DropboxTests {

// A fake Dropbox on loopback and a client of it over the process's real HTTP transport, with a
// clock the test can move and a sleep that only records its waits.
class FakeDropbox : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        fake = TolvenmarkTest::DropboxFakeServer::start(&whyNot);
        ASSERT_TRUE(fake) << whyNot;
        endpoints = *TolvenmarkDropbox::DropboxEndpoints::at(fake->baseURL());
        // A transport of the test's own: its connections close with it, before the fake stops.
        http = std::make_shared<TolvenmarkHTTP::CurlHTTPTransport>();
        oauth = std::make_unique<TolvenmarkDropbox::DropboxOAuth>(TolvenmarkTest::DropboxFakeServer::appKey, http, endpoints,
                                                                  [this] { return now(); });
        tokens = std::make_shared<TolvenmarkDropbox::DropboxTokenSource>(*oauth, fake->refreshToken(), [this] { return now(); });
        api = std::make_unique<TolvenmarkDropbox::DropboxAPI>(tokens, http, [this](double s) { recordSleep(s); }, endpoints);
    }

    CloudCore::Date now() const { return CloudCore::now() + std::chrono::seconds(clockOffset.load()); }
    void recordSleep(double seconds) {
        std::lock_guard lock(sleepLock);
        sleeps.push_back(seconds);
    }
    std::vector<double> waits() {
        std::lock_guard lock(sleepLock);
        return sleeps;
    }

    std::unique_ptr<TolvenmarkTest::DropboxFakeServer> fake;
    TolvenmarkDropbox::DropboxEndpoints endpoints;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http;
    std::unique_ptr<TolvenmarkDropbox::DropboxOAuth> oauth;
    std::shared_ptr<TolvenmarkDropbox::DropboxTokenSource> tokens;
    std::unique_ptr<TolvenmarkDropbox::DropboxAPI> api;
    std::atomic<long long> clockOffset{0};
    std::mutex sleepLock;
    std::vector<double> sleeps;
};

// Runs the call and gives the DropboxError it throws (a test failure when it throws none).
template <class F>
std::optional<TolvenmarkDropbox::DropboxError> dropboxErrorOf(F&& call) {
    try {
        call();
    } catch (const TolvenmarkDropbox::DropboxError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

inline CloudCore::Bytes pattern(std::size_t size, unsigned seed = 1) {
    CloudCore::Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

}  // namespace DropboxTests
