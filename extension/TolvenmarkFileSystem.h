#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/CloudProvider.h"
#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"
#include "extension/TolvenmarkVolume.h"
#include "platform/fs/FSUnaryFileSystem.h"

namespace TolvenmarkGoogle {
class GoogleDriveProvider;
}
namespace TolvenmarkDropbox {
class DropboxProvider;
}

namespace TolvenmarkExtension {

// The file system the mount command drives: probes a resource "tolvenmark://<ACCOUNT-UUID>",
// loads it into a volume over the provider of the account's kind, and unloads it. A load reads
// the account, its secrets and opens the drive's metadata store; it reaches no server. The file
// system keeps no state between calls.
class TolvenmarkFileSystem : public TolvenmarkFS::FSUnaryFileSystem, public TolvenmarkFS::FSUnaryFileSystemOperations {
public:
    TolvenmarkFileSystem() = default;
    // A file system whose shared directory is fixed (tests); otherwise the shared container's.
    explicit TolvenmarkFileSystem(std::filesystem::path containerDirectory);

    // The container id probed for a resource without a usable account UUID.
    static constexpr const char* fallbackContainerID = "A1B2C3D4-0000-0000-0000-000000000001";

    void probeResource(std::shared_ptr<TolvenmarkFS::FSResource> resource, TolvenmarkFS::FSProbeReply reply) override;
    void loadResource(std::shared_ptr<TolvenmarkFS::FSResource> resource, const TolvenmarkFS::FSTaskOptions& options,
                      TolvenmarkFS::FSLoadReply reply) override;
    void unloadResource(std::shared_ptr<TolvenmarkFS::FSResource> resource, const TolvenmarkFS::FSTaskOptions& options,
                        TolvenmarkFS::FSErrorReply reply) override;

    // The error of every failed load: EINVAL with the message as its description.
    static TolvenmarkFS::FSError loadError(const std::string& message);

    // The cloud kinds' branches; each returns the volume or throws LoadFailure.
    std::shared_ptr<TolvenmarkVolume> loadGoogleDrive(const TolvenmarkSFTP::SFTPAccount& account,
                                                      const TolvenmarkSFTP::SFTPCredentials& credentials,
                                                      const std::filesystem::path& directory);
    // The Google Drive provider of an account, rooted at the Drive folder `rootFolderID` ("root"
    // for the whole drive) and staging in `staging`. Throws LoadFailure when the account has no
    // OAuth client id or the keychain no refresh token, or when this build has no Google Drive
    // provider. No request is sent.
    static std::shared_ptr<TolvenmarkGoogle::GoogleDriveProvider> googleDriveProvider(
        const TolvenmarkSFTP::SFTPAccount& account, const TolvenmarkSFTP::SFTPCredentials& credentials,
        const std::filesystem::path& staging, const std::string& rootFolderID);
    // The Dropbox provider of an account, rooted at the Dropbox folder path `rootPath` ("" for the
    // whole account) and staging in `staging`. Throws LoadFailure when the account has no app key
    // or the keychain no refresh token, or when this build has no Dropbox provider. No request is
    // sent.
    static std::shared_ptr<TolvenmarkDropbox::DropboxProvider> dropboxProvider(
        const TolvenmarkSFTP::SFTPAccount& account, const TolvenmarkSFTP::SFTPCredentials& credentials,
        const std::filesystem::path& staging, const std::string& rootPath);
    std::shared_ptr<TolvenmarkVolume> loadDropbox(const TolvenmarkSFTP::SFTPAccount& account,
                                                  const TolvenmarkSFTP::SFTPCredentials& credentials,
                                                  const std::filesystem::path& directory);
    // The vault over an inner provider rooted at the vault folder: the keychain's vault key must be
    // strict Base64 of 32 bytes (else the locked-vault LoadFailure); staging in "vault" below the
    // drive's staging directory. Lists the vault folder's root once: a key that decrypts none of
    // the names stored there is refused with the wrong-key LoadFailure (which names `tolvenmarkfs
    // vault unlock`); a folder that can't be listed now leaves the check to the vault's first change.
    std::shared_ptr<CloudCore::CloudProvider> wrapInVault(const TolvenmarkSFTP::SFTPAccount& account,
                                                          const TolvenmarkSFTP::SFTPCredentials& credentials,
                                                          std::shared_ptr<CloudCore::CloudProvider> inner,
                                                          const std::filesystem::path& directory);
    std::shared_ptr<TolvenmarkVolume> makeStreamingVolume(const TolvenmarkSFTP::SFTPAccount& account,
                                                          std::shared_ptr<CloudCore::CloudProvider> provider,
                                                          const std::filesystem::path& directory);

    // The drive's files in the shared directory.
    static std::filesystem::path metadataPath(const std::filesystem::path& directory, const CloudCore::UUID& id);
    static std::filesystem::path stagingDirectory(const std::filesystem::path& directory, const CloudCore::UUID& id);

    // A failed step of a load, carrying its message.
    class LoadFailure : public CloudCore::Error {
    public:
        explicit LoadFailure(std::string message) : message_(std::move(message)) {}
        std::string description() const override { return message_; }

    private:
        std::string message_;
    };

private:
    std::filesystem::path containerDirectory() const;
    std::shared_ptr<TolvenmarkVolume> load(const std::string& resourceHost);
    std::shared_ptr<TolvenmarkVolume> createVolume(const TolvenmarkSFTP::SFTPAccount& account,
                                                   std::shared_ptr<CloudCore::CloudProvider> provider,
                                                   std::shared_ptr<CloudCore::MetadataStore> metadata,
                                                   std::shared_ptr<CloudCore::BlockCache> cache,
                                                   std::function<void()> hostKeyPinner, bool buffersWrites,
                                                   const std::filesystem::path& directory);

    std::optional<std::filesystem::path> fixedDirectory_;
};

}  // namespace TolvenmarkExtension
