// tolvenmarkfs mount <account> <mountpoint> [-f] [-d]
// tolvenmarkfs add|list|rename|remove|retry|clear-cache|trust ... (see AccountCommands)
// tolvenmarkfs vault create|unlock|passwd ... (see VaultCommand)
// tolvenmarkfs signin google --client-id ID [--vault FOLDER]
// tolvenmarkfs signin dropbox --app-key KEY [--vault FOLDER]
//
// Asks the extension's file system to probe and load the account's resource, mounts the volume
// over FUSE and serves it until it is unmounted (fusermount3 -u) or the process gets SIGINT or
// SIGTERM; then the volume is unmounted and deactivated before the process exits. Without -f the
// command returns once the mount is up (or with the load's error), leaving a server behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Log.h"
#include "platform/fs/FUSEHost.h"
#include "platform/fs/FSUnaryFileSystem.h"
#include "tools/MountCommand.h"

#ifdef HAVE_TOLVENMARKEXTENSION
#include "extension/TolvenmarkFileSystem.h"
#endif
#ifdef HAVE_TOLVENMARKVAULTCOMMAND
#include "tools/VaultCommand.h"
#endif
#ifdef HAVE_ACCOUNTRESOLVER
#include "core/accounts/AccountStore.h"
#include "tools/AccountResolver.h"
#endif
#ifdef HAVE_ACCOUNTCOMMANDS
#include "tools/AccountCommands.h"
#endif
#ifdef HAVE_TOLVENMARKGOOGLE
#include <iostream>

#include "google/GoogleEndpoints.h"
#include "tools/SignInCommand.h"
#endif
#ifdef HAVE_DROPBOXSIGNIN
#include <iostream>

#include "tools/DropboxSignIn.h"
#endif

using TolvenmarkTools::MountArguments;
using TolvenmarkTools::MountCommand;
using TolvenmarkTools::UsageError;

namespace {

// Tells the waiting parent how the start went (0: mounted) and lets it exit.
class StartReport {
public:
    // fd is the write end of the pipe to the waiting parent, or -1 in foreground mode, where
    // nobody waits and send() does nothing.
    explicit StartReport(int fd) : fd_(fd) {}
    void send(unsigned char status) {
        if (fd_ < 0) return;
        ssize_t ignored = write(fd_, &status, 1);
        (void)ignored;
        // Closing and resetting to -1 makes the report a one-shot: the first status wins and later
        // calls return at the top.
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Leaves the start directory, so the server does not keep its file system busy, and points
// descriptors 0 to 2 at /dev/null. If /dev/null cannot be opened, the inherited descriptors stay
// in use.
void detachFromTerminal() {
    if (chdir("/") != 0) {
        // The mount point is absolute; staying where we are is harmless.
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If one of 0 to 2 was already closed, open() may have returned that very number. Closing it
    // then would undo the redirection, so only a higher descriptor is dropped.
    if (null > 2) close(null);
}

// Runs probe, load, mount and serve in that order in the calling thread, and returns the process
// exit code. Each way out before serving sends 1 and the successful mount sends 0, so a waiting
// parent is released as soon as the outcome is known.
int serve(const MountArguments& arguments, const std::string& url, const std::string& mountpoint, StartReport& report) {
#ifndef HAVE_TOLVENMARKEXTENSION
    (void)arguments;
    (void)url;
    (void)mountpoint;
    std::fprintf(stderr, "tolvenmarkfs: this build has no file system to mount\n");
    report.send(1);
    return 1;
#else
    using namespace TolvenmarkFS;
#ifdef HAVE_TOLVENMARKGOOGLE
    if (auto base = TolvenmarkGoogle::GoogleEndpoints::overrideFromEnvironment())
        CloudCore::Log("tech.vellacorde.tolvenmark", "drive")
            .warning(std::string(TolvenmarkGoogle::GoogleEndpoints::environmentVariable) +
                     " is set: every Google request goes to " + *base);
#endif
    auto fileSystem = std::make_shared<TolvenmarkExtension::TolvenmarkFileSystem>();
    auto resource = std::make_shared<FSGenericURLResource>(url);

    // The probe answers through a callback, and the promise and future turn that into a blocking
    // wait. The once_flag is shared with the callback because a second set_value would throw, and
    // a repeated call may come when the promise on this stack is gone; the flag still exists then
    // and keeps the callback from touching it.
    std::promise<std::optional<FSProbeResult>> probed;
    auto probeResult = probed.get_future();
    auto probeOnce = std::make_shared<std::once_flag>();
    fileSystem->probeResource(resource, [&probed, probeOnce](std::optional<FSProbeResult> result, std::optional<FSError>) {
        std::call_once(*probeOnce, [&] { probed.set_value(std::move(result)); });
    });
    auto probe = probeResult.get();
    // A missing result counts the same as notRecognized; the probe's error is not looked at. Other
    // results go on to loading.
    if (!probe || probe->result == FSProbeResult::Result::notRecognized) {
        std::fprintf(stderr, "The resource %s is not recognised.\n", url.c_str());
        report.send(1);
        return 1;
    }

    // Bundles both callback arguments, since a promise carries a single value.
    struct Loaded {
        std::shared_ptr<FSVolume> volume;
        std::optional<FSError> error;
    };
    std::promise<Loaded> loaded;
    auto loadResult = loaded.get_future();
    auto loadOnce = std::make_shared<std::once_flag>();
    fileSystem->loadResource(resource, FSTaskOptions{},
                             [&loaded, loadOnce](std::shared_ptr<FSVolume> volume, std::optional<FSError> error) {
                                 std::call_once(*loadOnce, [&] { loaded.set_value(Loaded{std::move(volume), std::move(error)}); });
                             });
    Loaded load = loadResult.get();
    // A null volume without an error is a failure too, and gets a generic message.
    if (load.error || !load.volume) {
        std::string message = load.error ? load.error->description() : "The volume could not be loaded.";
        std::fprintf(stderr, "%s\n", message.c_str());
        report.send(1);
        return 1;
    }

    FUSEHostOptions options;
    options.mountpoint = mountpoint;
    options.debug = arguments.debug;
    int rc;
    {
        // The host lives in its own block so that it is destroyed before unloadResource() runs
        // below; it was built on the volume that the resource provided.
        FUSEHost host(load.volume, options);
        if (auto error = host.mount()) {
            std::fprintf(stderr, "%s\n", error->description().c_str());
            report.send(1);
            return 1;
        }
        // Not fatal: the volume is already mounted, so the failure is only printed and serving
        // goes on.
        if (!host.installSignalHandlers()) {
            std::fprintf(stderr, "tolvenmarkfs: unable to install signal handlers\n");
        }
        report.send(0);
        // Detaching waits until here so that the probe, load and mount errors above still reach
        // the user's terminal.
        if (!arguments.foreground) detachFromTerminal();
        rc = host.serve();
    }
    fileSystem->unloadResource(resource, FSTaskOptions{}, [](std::optional<FSError>) {});
    return rc == 0 ? 0 : 1;
#endif
}

// Every subcommand's usage.
void printHelp(std::FILE* to) {
    std::fputs(MountCommand::usage, to);
#ifdef HAVE_ACCOUNTCOMMANDS
    std::fputs(TolvenmarkTools::AccountCommands::usage, to);
#endif
#ifdef HAVE_TOLVENMARKVAULTCOMMAND
    std::fputs(TolvenmarkTools::VaultCommand::usage, to);
#endif
#ifdef HAVE_TOLVENMARKGOOGLE
    std::fputs(TolvenmarkTools::SignInCommand::usage, to);
#endif
#ifdef HAVE_DROPBOXSIGNIN
    std::fputs(TolvenmarkTools::DropboxSignIn::usage, to);
#endif
}

// The resource URL of the mount's <account>: an id or tolvenmark:// URL as it is, a drive name as
// its account's id. Nothing (with the message on stderr) when it names no single drive.
std::optional<std::string> mountResource(const std::string& given) {
    // Lowercase, because the start of the argument is lowercased before being compared with it.
    static const std::string scheme = "tolvenmark://";
#ifdef HAVE_ACCOUNTRESOLVER
    std::string prefix = given.substr(0, scheme.size());
    // The unsigned char parameter matters: tolower() is undefined for negative values, which bytes
    // of non-ASCII names can be where char is signed.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only an argument that is neither a URL nor an id is looked up as a name in the account
    // store. A failed lookup ends here with its message and does not fall through to the URL
    // parsing.
    if (prefix != scheme && !TolvenmarkTools::AccountResolver::idOf(given)) {
        try {
            TolvenmarkSFTP::AccountStore store(TolvenmarkSFTP::AccountStore::defaultDirectory());
            return scheme + TolvenmarkTools::AccountResolver::resolve(store, given).id.uuidString();
        } catch (const CloudCore::Error& error) {
            std::fprintf(stderr, "tolvenmarkfs: mount: %s\n", error.description().c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tolvenmarkfs: mount: %s\n", error.what());
        }
        return std::nullopt;
    }
#endif
    auto url = MountCommand::resourceURL(given);
    if (!url) std::fprintf(stderr, "tolvenmarkfs: \"%s\" is not a resource (tolvenmark://<ACCOUNT-UUID>)\n", given.c_str());
    return url;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
#ifdef HAVE_TOLVENMARKVAULTCOMMAND
    // Subcommands are tried in order and the first match returns; whatever is left is parsed as a
    // mount command.
    if (!args.empty() && args[0] == "vault") {
        using TolvenmarkTools::VaultArguments;
        using TolvenmarkTools::VaultCommand;
        auto vault = VaultCommand::parse(std::vector<std::string>(args.begin() + 1, args.end()));
        if (auto* usage = std::get_if<UsageError>(&vault)) {
            // An empty message means help was asked for: usage goes to stdout with exit code 0.
            // Real usage errors go to stderr with 2.
            if (usage->message.empty()) {
                std::fputs(VaultCommand::usage, stdout);
                return 0;
            }
            std::fprintf(stderr, "tolvenmarkfs: %s\n%s", usage->message.c_str(), VaultCommand::usage);
            return 2;
        }
        return VaultCommand::run(std::get<VaultArguments>(vault), stdout, stderr);
    }
#endif
#ifdef HAVE_ACCOUNTCOMMANDS
    if (!args.empty() && TolvenmarkTools::AccountCommands::handles(args[0]))
        return TolvenmarkTools::AccountCommands::run(args, stdout, stderr);
#endif
#ifdef HAVE_DROPBOXSIGNIN
    // Has to come before the general signin branch, which takes every "signin" whatever follows
    // it.
    if (args.size() >= 2 && args[0] == "signin" && args[1] == "dropbox")
        return TolvenmarkTools::DropboxSignIn::run({args.begin() + 2, args.end()}, std::cin, std::cout, std::cerr);
#endif
#ifdef HAVE_TOLVENMARKGOOGLE
    if (!args.empty() && args[0] == "signin")
        return TolvenmarkTools::SignInCommand::run({args.begin() + 1, args.end()}, std::cin, std::cout, std::cerr);
#endif
    auto parsed = MountCommand::parse(args);
    if (auto* usage = std::get_if<UsageError>(&parsed)) {
        if (usage->message.empty()) {
            printHelp(stdout);
            return 0;
        }
        std::fprintf(stderr, "tolvenmarkfs: %s\n", usage->message.c_str());
        if (!args.empty() && args[0] == "mount") std::fputs(MountCommand::usage, stderr);
        else std::fputs("tolvenmarkfs --help lists the commands.\n", stderr);
        return 2;
    }
    const MountArguments& arguments = std::get<MountArguments>(parsed);
    // Resolved before the fork, so a bad account is reported directly and ends with exit code 2.
    auto url = mountResource(arguments.resource);
    if (!url) return 2;
    char resolved[PATH_MAX];
    struct stat st {};
    // realpath() makes the path absolute, which the background server needs once it has changed to
    // "/": "mnt" given in /home/u becomes /home/u/mnt.
    if (realpath(arguments.mountpoint.c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
        std::fprintf(stderr, "tolvenmarkfs: %s: %s\n", arguments.mountpoint.c_str(), std::strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "tolvenmarkfs: %s: %s\n", arguments.mountpoint.c_str(), std::strerror(ENOTDIR));
        return 1;
    }
    std::string mountpoint = resolved;

    // Without -f the server goes to the background before any thread exists; the parent waits
    // for the start to succeed or fail and exits accordingly.
    int reportFD = -1;
    if (!arguments.foreground) {
        int fds[2];
        // Close-on-exec keeps a program started later from inheriting the write end and holding
        // the pipe open.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("tolvenmarkfs: pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("tolvenmarkfs: fork");
            return 1;
        }
        if (pid > 0) {
            // The parent must drop its own write end, or read() would never see end of file if the
            // child died without reporting.
            close(fds[1]);
            unsigned char status = 1;
            ssize_t n;
            // A signal may interrupt the wait, so EINTR just reads again.
            while ((n = read(fds[0], &status, 1)) < 0 && errno == EINTR) {
            }
            // One byte read is the child's status, 0 for mounted. End of file (n is 0) or a read
            // error gives 1.
            return n == 1 ? status : 1;
        }
        close(fds[0]);
        // A new session has no controlling terminal, so Ctrl-C there does not reach the server.
        // The call works because a freshly forked child is not a process group leader.
        setsid();
        reportFD = fds[1];
    }
    // Log lines are copied to stderr only in the foreground.
    CloudCore::Log::setAlsoStderr(arguments.foreground);
    CloudCore::Log::setDebug(arguments.debug);
    StartReport report(reportFD);
    return serve(arguments, *url, mountpoint, report);
}
