/*
 * Compares, measures, trims and folds UTF-8 text with ICU. Most functions convert the text to
 * ICU's UTF-16 string, work there and convert back, so their indexes count 16-bit units and step
 * by whole code points. Where ICU can't deliver a normalizer or a break iterator, a simpler result
 * is returned instead of an error. Nothing is kept between calls.
 */
#include "core/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace CloudCore::unicode {

namespace {

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past the sequence it read and sets c negative when that sequence is
        // ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in NFC, so it skips ICU altogether. Ill-formed text is returned as it
    // came, since converting it would put replacement characters in place of the bad bytes.
    if (isASCII(text) || !isValidUTF8(text)) return std::string(text);
    const icu::Normalizer2* n = nfcNormalizer();
    if (!n) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (n->isNormalized(u, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when handed a failed status, so an error from the check above must be
    // cleared before normalizing.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(u, status);
    if (U_FAILURE(status)) return std::string(text);
    return toUTF8(out);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalizing leaves ASCII unchanged, so two ASCII texts whose bytes differ can't become
    // equal.
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The fallback counts code points: "e" followed by U+0301 counts as 2 here, but as 1 with the
    // iterator.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string trimWhiteSpace(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t start = 0, end = u.length();
    while (start < end) {
        UChar32 c = u.char32At(start);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        // Stepping back by a code point keeps a surrogate pair whole; end - 1 could land in its
        // middle.
        int32_t prev = u.moveIndex32(end, -1);
        UChar32 c = u.char32At(prev);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return toUTF8(u.tempSubStringBetween(start, end));
}

bool isAllWhiteSpace(std::string_view text) { return trimWhiteSpace(text).empty(); }

std::string caseFolded(std::string_view text) {
    // Ill-formed bytes would not survive the round trip through UTF-16, so such text is returned
    // before converting.
    if (text.size() > static_cast<size_t>(INT32_MAX) || !isValidUTF8(text)) return std::string(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return toUTF8(u.foldCase());
}

std::string uppercased(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return std::string(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return toUTF8(u.toUpper(icu::Locale::getRoot()));
}

// Tests the general category of each code point: "Rock & Roll 2" gives "RockRoll2". A text without
// letters or numbers gives an empty result.
std::string lettersAndNumbers(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return {};
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) kept.append(c);
    }
    return toUTF8(kept);
}

std::string caseAndDiacriticFoldingKey(std::string_view text) {
    // Decompose, drop combining marks (diacritics), fold case, recompose.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Decomposing splits a precomposed letter into its base and its marks, which is what lets the
    // loop below drop the marks. "É" becomes "E" and U+0301, loses the mark, and folds to "e".
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(u, status) : u;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        // Only non-spacing marks go; spacing combining marks, which some scripts use as vowel
        // signs, remain in the key.
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        stripped.append(c);
    }
    stripped.foldCase();
    // Recomposing gives what is left a single canonical form, so keys can be compared byte for
    // byte. If it fails, the stripped and folded text serves as the key.
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfcN = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfcN->normalize(stripped, status);
        if (U_SUCCESS(status)) return toUTF8(composed);
    }
    return toUTF8(stripped);
}

}  // namespace CloudCore::unicode
