/*
 * Turns a recovery secret into printable text and back: format encodes and groups it, and parse
 * undoes both by discarding the separators before it decodes.
 */
#include "TolvenmarkVault/RecoveryKey.h"

#include <cctype>

#include "core/TextCodecs.h"
#include "core/Unicode.h"

namespace TolvenmarkVault::RecoveryKey {

std::string format(const CloudCore::Bytes& secret) {
    std::string text = CloudCore::codecs::base32Encode(secret);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        if (i > 0) out += '-';
        out += text.substr(i, 4);
    }
    return out;
}

std::optional<CloudCore::Bytes> parse(std::string_view text) {
    auto secret = CloudCore::codecs::base32Decode(
        CloudCore::unicode::lettersAndNumbers(CloudCore::unicode::uppercased(text)));
    // Text that decodes without error can still be too short or too long, so the size is tested as
    // well.
    if (!secret || secret->size() != 32) return std::nullopt;
    return secret;
}

}  // namespace TolvenmarkVault::RecoveryKey
