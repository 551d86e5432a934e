#include "sftp/HostKeyFingerprint.h"

#include <openssl/evp.h>

#include "core/Base64.h"

namespace TolvenmarkSFTP {

std::optional<std::string> HostKeyFingerprint::sha256(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view encoded = text.substr(space + 1);
    if (auto end = encoded.find_first_of(" \t\r\n"); end != std::string_view::npos) encoded = encoded.substr(0, end);
    auto blob = CloudCore::base64DecodeStrict(encoded);
    if (!blob || blob->empty()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(blob->data(), blob->size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string base64 = CloudCore::base64Encode(digest, length);
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    return "SHA256:" + base64;
}

}  // namespace TolvenmarkSFTP
