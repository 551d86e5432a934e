/*
 * Connects the Dropbox refresh to the shared token source.
 */
#include "dropbox/DropboxTokenSource.h"

#include "dropbox/DropboxError.h"

namespace TolvenmarkDropbox {

// The base is built before oauth_, so oauth is moved from only after refreshThrough has had it.
DropboxTokenSource::DropboxTokenSource(DropboxOAuth oauth, std::string refreshToken, DropboxOAuth::Clock now)
    : TokenSource(margin, std::move(now), refreshThrough(oauth, std::move(refreshToken)), copying<DropboxError>()),
      oauth_(std::move(oauth)) {}

}  // namespace TolvenmarkDropbox
