#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace CloudCore::unicode {

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// Canonical composition (NFC). Ill-formed input is returned unchanged.
std::string nfc(std::string_view text);

// Canonically equivalent texts (the same characters, composed or decomposed) compare equal. For
// texts that follow their own rules (drive display names); item names and ids are bytes and
// compare byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Number of extended grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view text);

// Removes leading and trailing White_Space characters (which include line breaks).
std::string trimWhiteSpace(std::string_view text);

// True when every character is White_Space (also for the empty text).
bool isAllWhiteSpace(std::string_view text);

// A key under which texts that differ only in case or diacritics (and canonical form) are equal.
std::string caseAndDiacriticFoldingKey(std::string_view text);

// Full case folding ("Straße" and "STRASSE" both become "strasse"): texts that differ only in
// letter case fold alike. Ill-formed input is returned unchanged.
std::string caseFolded(std::string_view text);

// Full upper-case mapping in the root locale ("ß" becomes "SS").
std::string uppercased(std::string_view text);

// The letters and numbers of the text (general categories L and N, any script), in order; every
// other character is dropped.
std::string lettersAndNumbers(std::string_view text);

}  // namespace CloudCore::unicode
