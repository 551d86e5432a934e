#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MountStatus.h"
#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"
#include "tests/support/MountedDrive.h"

namespace SFTPMountTest {

// An SFTP drive mounted by the real mount command: an account (key login) on a loopback server in
// a private data directory, its secret in the Secret Service (see TolvenmarkTest::MountedDrive).
class SFTPMountedDrive : public TolvenmarkTest::MountedDrive {
public:
    // Saves the account and starts the command; waitUntilMounted() tells whether the mount appeared.
    SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly);
    // Saves the account without starting the command (mount() starts it).
    SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly, Deferred);
};

// Bytes the same for the same seed, for files written and checked by the tests.
CloudCore::Bytes randomBytes(std::size_t size, unsigned seed);
// A whole file's bytes (empty when it can't be read).
CloudCore::Bytes readBytes(const std::string& path);

using TolvenmarkTest::runProgram;

}  // namespace SFTPMountTest
