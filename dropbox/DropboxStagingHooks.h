#pragma once
// The Dropbox provider's part in the shared staging: where a first stage's content comes from,
// and how one captured version is sent. Private to the provider's sources.
#include "dropbox/DropboxProvider.h"

namespace TolvenmarkDropbox {

class DropboxProvider::Hooks : public CloudCore::StagingArea::Hooks {
public:
    explicit Hooks(DropboxProvider& provider) : provider_(provider) {}

    // The file's current size from Dropbox (never a cached one); a file Dropbox does not have
    // starts empty.
    CloudCore::StagingArea::Origin origin(const std::string& path, bool fetch) override;
    // A ranged download.
    CloudCore::Bytes fetch(const std::string& path, const CloudCore::StagingArea::Origin& origin, CloudCore::ByteRange range) override;
    // Up to 150 MiB: the whole copy, read now, for one "files/upload". Above: an upload session
    // that reads the copy piece by piece while it sends.
    std::unique_ptr<CloudCore::StagingArea::Upload> capture(const std::string& path, const CloudCore::StagingArea::Staged& entry) override;
    std::exception_ptr readOnlyError() const override;

private:
    DropboxProvider& provider_;
};

}  // namespace TolvenmarkDropbox
