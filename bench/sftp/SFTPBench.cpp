// Sequential throughput of the SFTP provider against sshfs on the same private loopback sshd, and
// against a local folder, as ratios in one run.
//
//   bench_sftp [size-in-MiB]      (default 64; run as root, needs sshd, sshfs and /dev/fuse for sshfs)
//
// Reads go in 1 MiB ranges (the block cache's way), writes in 1 MiB pieces (FUSE's largest write).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sftp/SFTPProvider.h"
#include "sftp/SSHClientSFTPTransport.h"
#include "tests/support/SSHDServer.h"

using namespace TolvenmarkSFTP;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Signed 64-bit, so that offsets and sizes computed from it do not overflow int for files of 2 GiB
// and more.
constexpr std::int64_t MiB = 1024 * 1024;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gives MiB/s, or 0 when the bytes read do not add up to size, so that a failed or short read does
// not pass for a speed. It also serves for the sshfs mount.
double localRead(const std::string& path, std::int64_t size) {
    std::vector<char> buffer(MiB);
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    std::int64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
    ::close(fd);
    double s = seconds(start);
    return total == size ? double(size) / MiB / s : 0;
}

// The clock runs until after fsync and close, so data still waiting in the page cache is not left
// out of the time.
double localWrite(const std::string& path, std::int64_t size) {
    std::vector<char> buffer(MiB, 'w');
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::int64_t done = 0; done < size; done += MiB)
        if (::write(fd, buffer.data(), buffer.size()) != MiB) break;
    ::fsync(fd);
    ::close(fd);
    return double(size) / MiB / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    // Bytes, as a whole number of MiB: the default 64 gives 67,108,864, which the loops below
    // cover in exactly 64 pieces.
    const std::int64_t size = (argc > 1 ? std::atoll(argv[1]) : 64) * MiB;
    std::string why;
    auto server = TolvenmarkTest::SSHDServer::start(&why);
    if (!server) {
        std::fprintf(stderr, "cannot start sshd: %s\n", why.c_str());
        return 1;
    }
    auto key = TolvenmarkTest::SSHDServer::generateKey(server->directory(), "ed25519", 0, "");
    if (!key) return 1;
    // The public key has to be authorized before the provider or sshfs logs in with the private
    // one.
    server->authorize(key->publicKey);
    const std::string data = server->dataDirectory();
    {
        // The source is written straight to the server's data directory, not over SFTP. The block
        // closes the stream, so the file is complete before anything reads it.
        std::vector<char> buffer(MiB, 'r');
        std::ofstream out(data + "/source", std::ios::binary);
        for (std::int64_t done = 0; done < size; done += MiB) out.write(buffer.data(), MiB);
    }

    // The data directory is the account's root path, so the provider's "/source" is the file that
    // localRead opens as data + "/source".
    SFTPAccount account(CloudCore::UUID::random(), "bench", "127.0.0.1", server->port(), "root",
                        SFTPAccount::AuthMethod::privateKey, data, std::nullopt, CloudCore::now(), false);
    SFTPCredentials credentials;
    credentials.privateKey = key->privateKey;
    SFTPProvider provider(account, credentials);

    // Each file is open while it is read or written, as through the mount.
    auto start = Clock::now();
    std::int64_t total = 0;
    provider.fileOpened("/source", false);
    // The range is a start and an end, not a start and a length: the third read asks for {2097152,
    // 3145728}. Summing the returned sizes means short reads lower the reported speed.
    for (std::int64_t offset = 0; offset < size; offset += MiB) total += std::int64_t(provider.read("/source", {offset, offset + MiB}).size());
    provider.fileClosed("/source");
    const double providerRead = double(total) / MiB / seconds(start);

    provider.createFile("/", "written", std::nullopt);
    provider.fileOpened("/written", true);
    CloudCore::Bytes piece(MiB, 'p');
    // The clock restarts after the file is created and opened, and stops before it is closed, so
    // this figure covers the write calls alone.
    start = Clock::now();
    for (std::int64_t offset = 0; offset < size; offset += MiB) provider.write("/written", piece, offset);
    const double providerWrite = double(size) / MiB / seconds(start);
    provider.fileClosed("/written");

    // The local runs use the same directory as the server, so all three columns concern the same
    // disk.
    const double localR = localRead(data + "/source", size);
    const double localW = localWrite(data + "/local-written", size);

    // sshfs over the same server.
    double sshfsRead = 0, sshfsWrite = 0;
    const std::string mountPoint = server->directory() + "/mnt";
    const std::string identity = server->directory() + "/bench-key";
    fs::create_directories(mountPoint);
    // sshfs takes the key as a file. The temporary stream closes at the end of this statement, and
    // the mode is then narrowed because ssh refuses a private key that others can read.
    std::ofstream(identity) << key->privateKey;
    ::chmod(identity.c_str(), 0600);
    // BatchMode and the empty standard input keep ssh from stopping at a prompt. The known hosts
    // go to /dev/null, so the user's own list is left alone.
    const std::string mount = "sshfs -p " + std::to_string(server->port()) + " -o IdentityFile=" + identity +
                              ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:" + data + " " +
                              mountPoint + " </dev/null >/dev/null 2>&1";
    // sshfs goes to the background once it has mounted, so a zero status means the mount point can
    // be used at once.
    if (std::system(mount.c_str()) == 0) {
        sshfsRead = localRead(mountPoint + "/source", size);
        sshfsWrite = localWrite(mountPoint + "/sshfs-written", size);
        std::system(("fusermount3 -u " + mountPoint + " >/dev/null 2>&1").c_str());
    } else {
        std::fprintf(stderr, "sshfs could not mount here; its columns stay 0\n");
    }

    std::printf("sequential %lld MiB, MiB/s\n", static_cast<long long>(size / MiB));
    std::printf("%-10s %10s %10s %10s %14s %14s\n", "", "provider", "sshfs", "local", "provider/sshfs", "provider/local");
    // A zero speed for sshfs or the folder prints a ratio of 0.00 instead of dividing by zero. A
    // provider at 150 against sshfs at 100 prints 1.50.
    auto row = [](const char* name, double p, double s, double l) {
        std::printf("%-10s %10.1f %10.1f %10.1f %14.2f %14.2f\n", name, p, s, l, s > 0 ? p / s : 0.0, l > 0 ? p / l : 0.0);
    };
    row("read", providerRead, sshfsRead, localR);
    row("write", providerWrite, sshfsWrite, localW);
    provider.disconnect();
    return 0;
}
