/*
 * Drives a local Google Drive fake through the benchmark's service interface. The fake places
 * entries by parent id while the benchmark speaks in paths, so each added folder's id is
 * remembered and looked up again for whatever is put inside it. Parents therefore have to be added
 * before their children.
 */
#include <map>

#include "bench/cloud/CloudBenchService.h"
#include "tests/support/FakeGoogleDrive.h"

namespace TolvenmarkBench {

namespace {

using TolvenmarkTest::FakeGoogleDrive;

class GoogleDriveBenchService : public CloudBenchService {
public:
    std::string title() const override { return "Google Drive"; }

    // For "bench/listing" the parent id is looked up under "bench", and the new id is stored under
    // the full path for later children.
    void addFolder(const std::string& path) override { ids_[path] = fake_.addFolder(parentID(path), name(path)); }
    void addFile(const std::string& path, const std::string& content) override {
        fake_.addFile(parentID(path), name(path), content);
    }
    // Unlike the add methods, this looks the file up by its path from the root, so ids_ is not
    // needed.
    bool holds(const std::string& path, const std::string& content) const override {
        auto file = fake_.find("/" + path);
        return file && file->content == content;
    }
    void setLatency(std::chrono::milliseconds latency) override { fake_.setLatency(latency); }
    void clearRequests() override { fake_.clearRequests(); }
    int requests() const override { return fake_.count("", "/"); }

    std::unique_ptr<TolvenmarkTest::MountedDrive> mount() override {
        auto account = TolvenmarkSFTP::SFTPAccount::googleDrive(CloudCore::UUID::random(), "Bench", std::nullopt,
                                                                FakeGoogleDrive::clientID, false);
        TolvenmarkSFTP::SFTPCredentials credentials;
        credentials.refreshToken = fake_.issueRefreshToken();
        return std::make_unique<TolvenmarkTest::MountedDrive>(
            account, credentials, std::vector<std::string>{"TOLVENMARK_GOOGLE_BASE_URL=" + fake_.baseURL()});
    }

private:
    // A path without a slash sits in the drive's root. Otherwise at() throws std::out_of_range
    // when the parent folder was not added first.
    std::string parentID(const std::string& path) const {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? fake_.rootID() : ids_.at(path.substr(0, slash));
    }
    static std::string name(const std::string& path) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    FakeGoogleDrive fake_;
    std::map<std::string, std::string> ids_;  // folder path → Drive id
};

}  // namespace

std::unique_ptr<CloudBenchService> makeGoogleDriveBenchService() { return std::make_unique<GoogleDriveBenchService>(); }

}  // namespace TolvenmarkBench
