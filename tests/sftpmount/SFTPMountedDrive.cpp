/*
 * Describes a loopback SFTP account with key login and passes it, together with the private key,
 * to the MountedDrive base, which does the mounting. Both constructors build the same account and
 * differ only in the Deferred tag they pass on. The two free functions give tests repeatable
 * content to write and a way to read a file back for comparison.
 */
#include "tests/sftpmount/SFTPMountedDrive.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>


extern char** environ;

namespace SFTPMountTest {

namespace {

// A new random UUID per call keeps two drives on the same port and root apart as accounts.
TolvenmarkSFTP::SFTPAccount sftpAccount(int port, const std::string& remoteRoot, bool readOnly) {
    return TolvenmarkSFTP::SFTPAccount(CloudCore::UUID::random(), "Test Drive", "127.0.0.1", port, "root",
                                       TolvenmarkSFTP::SFTPAccount::AuthMethod::privateKey, remoteRoot, std::nullopt,
                                       CloudCore::now(), readOnly);
}

}  // namespace

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly)
    : MountedDrive(sftpAccount(port, remoteRoot, readOnly), TolvenmarkSFTP::SFTPCredentials(std::nullopt, privateKey)) {}

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly,
                                   Deferred)
    : MountedDrive(sftpAccount(port, remoteRoot, readOnly), TolvenmarkSFTP::SFTPCredentials(std::nullopt, privateKey), {},
                   Deferred{}) {}

CloudCore::Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    CloudCore::Bytes bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t value = generator();
        // The last copy is capped at what is left: size 20 copies 8, 8 and 4 bytes.
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

CloudCore::Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return CloudCore::Bytes(std::istreambuf_iterator<char>(in), {});
}


}  // namespace SFTPMountTest
