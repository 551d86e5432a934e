/*
 * Drives a local Dropbox fake through the benchmark's service interface. The constructor starts
 * the fake, and content, latency, request counting and the mount all go through that one instance,
 * so what is laid out beforehand is what the mounted drive serves. Relative paths gain their
 * leading slash here.
 */
#include <cstring>
#include <stdexcept>

#include "bench/cloud/CloudBenchService.h"
#include "tests/support/DropboxFakeServer.h"

namespace TolvenmarkBench {

namespace {

using TolvenmarkTest::DropboxFakeServer;

class DropboxBenchService : public CloudBenchService {
public:
    DropboxBenchService() {
        std::string whyNot;
        fake_ = DropboxFakeServer::start(&whyNot);
        // Throwing here means no object exists without a running fake, so the other methods use
        // fake_ without a null check.
        if (!fake_) throw std::runtime_error("the Dropbox fake did not start: " + whyNot);
    }

    std::string title() const override { return "Dropbox"; }

    void addFolder(const std::string& path) override { fake_->putFolder("/" + path); }
    void addFile(const std::string& path, const std::string& content) override {
        fake_->putFile("/" + path, CloudCore::Bytes(content.begin(), content.end()));
    }
    bool holds(const std::string& path, const std::string& content) const override {
        // A path with no stored file gives false. Sizes are compared first so that memcmp stays
        // within both buffers, and empty content skips it because data() may then be null.
        auto stored = fake_->fileContent("/" + path);
        return stored && stored->size() == content.size() &&
               (content.empty() || std::memcmp(stored->data(), content.data(), content.size()) == 0);
    }
    void setLatency(std::chrono::milliseconds latency) override { fake_->setLatency(latency); }
    void clearRequests() override { fake_->clearRequests(); }
    int requests() const override { return static_cast<int>(fake_->requests().size()); }

    std::unique_ptr<TolvenmarkTest::MountedDrive> mount() override {
        auto account = TolvenmarkSFTP::SFTPAccount::dropbox(CloudCore::UUID::random(), "Bench", std::nullopt,
                                                            DropboxFakeServer::appKey, false);
        return std::make_unique<TolvenmarkTest::MountedDrive>(
            account, TolvenmarkSFTP::SFTPCredentials(std::nullopt, std::nullopt, std::nullopt, fake_->refreshToken()),
            std::vector<std::string>{"TOLVENMARK_DROPBOX_BASE_URL=" + fake_->baseURL()});
    }

private:
    std::unique_ptr<DropboxFakeServer> fake_;
};

}  // namespace

std::unique_ptr<CloudBenchService> makeDropboxBenchService() { return std::make_unique<DropboxBenchService>(); }

}  // namespace TolvenmarkBench
