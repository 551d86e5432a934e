#include "dropbox/DropboxTokenSource.h"

namespace TolvenmarkDropbox {

DropboxTokenSource::DropboxTokenSource(DropboxOAuth oauth, std::string refreshToken, DropboxOAuth::Clock now)
    : TokenSource(margin, std::move(now), refreshThrough(oauth, std::move(refreshToken))), oauth_(std::move(oauth)) {}

}  // namespace TolvenmarkDropbox
