// A cloud drive through a real mount against the local fake of its service, every request delayed
// by a fixed latency (20 ms unless --latency-ms says otherwise): the listing of a 10,000-entry
// folder, the first byte of a file never read, 1 GiB sequential read (fresh mount) and write (until
// close returns, which is after the upload). Prints MiB/s or seconds, with the requests the fake
// saw and requests per MiB. --kind names the service (google or dropbox; see kinds below).
//
// Run under tests/support/with-keyring.sh (the account's secrets go to the Secret Service), as a
// user that may mount FUSE, from an optimised build (scripts/build.sh bench):
//   tests/support/with-keyring.sh build/bench/bench/cloud/cloud_mount_bench --kind google [--size-mib N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/cloud/CloudBenchService.h"
#include "tests/fs/FUSEMount.h"

using Clock = std::chrono::steady_clock;
using TolvenmarkBench::CloudBenchService;

namespace {

// The services this benchmark knows, by the name --kind takes.
const struct {
    const char* kind;
    std::unique_ptr<CloudBenchService> (*make)();
} kinds[] = {
    {"google", TolvenmarkBench::makeGoogleDriveBenchService},
    {"dropbox", TolvenmarkBench::makeDropboxBenchService},
};

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string randomContent(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = generator();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

struct Row {
    std::string what;
    double value;
    const char* unit;
    int requests;
    double mib;  // bytes moved, for requests per MiB (0: not a transfer)
};

}  // namespace

int main(int argc, char** argv) {
    std::string kind = "google";
    std::size_t sizeMiB = 1024;
    int latencyMs = 20;
    int entries = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--kind") kind = argv[i + 1];
        else if (flag == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
        else if (flag == "--latency-ms") latencyMs = std::stoi(argv[i + 1]);
        else if (flag == "--entries") entries = std::stoi(argv[i + 1]);
    }
    std::unique_ptr<CloudBenchService> service;
    for (const auto& k : kinds) {
        if (kind == k.kind) service = k.make();
    }
    if (!service) {
        std::fprintf(stderr, "unknown --kind %s; known:", kind.c_str());
        for (const auto& k : kinds) std::fprintf(stderr, " %s", k.kind);
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) {
        std::fprintf(stderr, "FUSE is not usable here: %s\n", reason->c_str());
        return 1;
    }
    const std::size_t size = sizeMiB << 20;
    const double mib = static_cast<double>(sizeMiB);
    std::vector<Row> rows;

    service->addFolder("bench");
    service->addFolder("bench/listing");
    for (int i = 0; i < entries; ++i) service->addFile("bench/listing/entry-" + std::to_string(i), "");
    service->addFile("bench/cold.bin", randomContent(64 << 20, 7));
    std::string content = randomContent(size, 1);
    service->addFile("bench/read.bin", content);
    service->setLatency(std::chrono::milliseconds(latencyMs));

    auto drive = service->mount();
    if (!drive->waitUntilMounted()) {
        std::fprintf(stderr, "the mount command did not mount:\n%s\n", drive->log().c_str());
        return 1;
    }
    std::string base = drive->path("bench");

    // Listing: a fresh mount reads a folder it never saw, with every entry's attributes.
    service->clearRequests();
    auto start = Clock::now();
    int listed = 0;
    if (DIR* dir = opendir((base + "/listing").c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            struct stat st {};
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++listed;
        }
        closedir(dir);
    }
    rows.push_back({"listing of " + std::to_string(listed) + " entries, ls -l, fresh mount", seconds(start), "s",
                    service->requests(), 0});

    // First byte of a file never read.
    service->clearRequests();
    start = Clock::now();
    {
        int fd = open((base + "/cold.bin").c_str(), O_RDONLY);
        char byte;
        if (fd < 0 || read(fd, &byte, 1) != 1) std::fprintf(stderr, "first byte failed: %s\n", std::strerror(errno));
        if (fd >= 0) close(fd);
    }
    rows.push_back({"first byte of a cold 64 MiB file", seconds(start), "s", service->requests(), 0});

    // Sequential read of a file never read.
    service->clearRequests();
    std::vector<char> buffer(1 << 20);
    std::string readBack;
    readBack.reserve(size);
    start = Clock::now();
    {
        int fd = open((base + "/read.bin").c_str(), O_RDONLY);
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer.data(), buffer.size())) > 0) readBack.append(buffer.data(), std::size_t(n));
        if (fd >= 0) close(fd);
    }
    double readTime = seconds(start);
    rows.push_back({"seq read " + std::to_string(sizeMiB) + " MiB, fresh mount", mib / readTime, "MiB/s",
                    service->requests(), mib});
    bool readOK = readBack == content;
    readBack = std::string();

    // Sequential write of a new file, until close returns (after the upload).
    content = randomContent(size, 2);
    service->clearRequests();
    start = Clock::now();
    int closeResult = -1;
    {
        int fd = open((base + "/write.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t done = 0;
        while (fd >= 0 && done < size) {
            ssize_t n = write(fd, content.data() + done, std::min<std::size_t>(1 << 20, size - done));
            if (n <= 0) break;
            done += std::size_t(n);
        }
        if (fd >= 0) closeResult = close(fd);
    }
    double writeTime = seconds(start);
    rows.push_back({"seq write " + std::to_string(sizeMiB) + " MiB, until close returns", mib / writeTime, "MiB/s",
                    service->requests(), mib});
    drive.reset();
    bool writeOK = closeResult == 0 && service->holds("bench/write.bin", content);

    char when[64];
    std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%MZ", std::gmtime(&now));
    std::printf("%s mount against the fake, %d ms per request (%s, %ld cores)\n", service->title().c_str(), latencyMs,
                when, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-52s %12s %10s %14s\n", "", "value", "requests", "requests/MiB");
    for (const auto& r : rows) {
        char text[32];
        std::snprintf(text, sizeof text, r.unit[0] == 's' ? "%.3f s" : "%.1f %s", r.value, r.unit);
        if (r.mib > 0)
            std::printf("%-52s %12s %10d %14.2f\n", r.what.c_str(), text, r.requests, r.requests / r.mib);
        else
            std::printf("%-52s %12s %10d %14s\n", r.what.c_str(), text, r.requests, "-");
    }
    std::printf("content checked: read %s, write %s\n", readOK ? "ok" : "WRONG", writeOK ? "ok" : "WRONG");
    return readOK && writeOK ? 0 : 1;
}
