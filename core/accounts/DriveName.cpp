/*
 * Normalizes drive names, says why one can't be used, and proposes a free one. Both the check and
 * the proposal clean a name first, apply the same rules to it, and compare it with other drives
 * through one folding key, so a proposal is judged exactly as the check would judge it.
 */
#include "core/accounts/DriveName.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <unordered_set>

#include "core/Unicode.h"

namespace TolvenmarkSFTP {

namespace {

const char* const kEmpty = "Give the drive a name.";
const char* const kSeparator = "A name can't contain \u201C/\u201D or \u201C:\u201D.";
const char* const kLeadingDot = "A name can't start with \u201C.\u201D.";

std::string lengthMessage() {
    return "Keep the name to " + std::to_string(DriveName::maxLength) + " characters or fewer.";
}

// Quotes the other drive's stored spelling, which can differ from the typed name because the two
// are matched by key.
std::string takenMessage(const std::string& storedName) {
    return "\u201C" + storedName + "\u201D is already a drive. Pick a different name.";
}

// The problems that do not depend on other drives, for an already cleaned name.
std::optional<std::string> ownProblem(const std::string& cleaned) {
    // Has to come first: front() below needs a non-empty string.
    if (cleaned.empty()) return std::string(kEmpty);
    if (CloudCore::unicode::graphemeCount(cleaned) > DriveName::maxLength) return lengthMessage();
    // Any "/" or ":" code point counts, also one that a combining mark follows.
    if (cleaned.find_first_of("/:") != std::string::npos) return std::string(kSeparator);
    if (cleaned.front() == '.') return std::string(kLeadingDot);
    return std::nullopt;
}

// Stored names are cleaned here too, so one saved with a double space still collides with its
// single-spaced form.
std::string foldedKey(std::string_view name) { return CloudCore::unicode::caseAndDiacriticFoldingKey(DriveName::clean(name)); }

}  // namespace

// Trims the ends and turns each inner run of white space into one space: "  a \t b " becomes "a
// b".
std::string DriveName::clean(std::string_view name) {
    if (name.empty()) return {};
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));

    std::string out;
    bool pendingSpace = false;
    auto take = [&](int32_t start, int32_t end) {
        // The first code point decides for the whole character, so a space carrying a combining
        // mark counts as white space and the mark goes with it.
        UChar32 first = text.char32At(start);
        if (u_hasBinaryProperty(first, UCHAR_WHITE_SPACE)) {
            // A space is only noted here and written before the next visible character. Leading
            // ones are dropped because out is still empty, trailing ones because nothing follows.
            pendingSpace = !out.empty();
            return;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        text.tempSubStringBetween(start, end).toUTF8String(out);
    };

    if (U_FAILURE(status) || !characters) {
        // Without a break iterator fall back to code points.
        for (int32_t i = 0; i < text.length();) {
            // Steps by whole code points, so a surrogate pair is never split.
            int32_t next = text.moveIndex32(i, 1);
            take(i, next);
            i = next;
        }
        return out;
    }
    characters->setText(text);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next())
        take(start, end);
    return out;
}

std::optional<std::string> DriveName::problem(std::string_view name, const std::optional<CloudCore::UUID>& excluding,
                                              const std::vector<SFTPAccount>& accounts) {
    const std::string cleaned = clean(name);
    if (auto own = ownProblem(cleaned)) return own;
    const std::string key = CloudCore::unicode::caseAndDiacriticFoldingKey(cleaned);
    for (const auto& account : accounts) {
        // Skips the drive being renamed, which may keep its own name.
        if (excluding && account.id == *excluding) continue;
        if (foldedKey(account.displayName) == key) return takenMessage(account.displayName);
    }
    return std::nullopt;
}

// Tries the name itself, then numbered forms from 2: with "Photos" and "Photos 2" taken, it
// returns "Photos 3".
std::string DriveName::suggestion(std::string_view name, const std::vector<SFTPAccount>& accounts) {
    std::unordered_set<std::string> taken;
    for (const auto& account : accounts) taken.insert(foldedKey(account.displayName));
    auto usable = [&](const std::string& candidate) {
        const std::string cleaned = clean(candidate);
        return !ownProblem(cleaned) && !taken.count(CloudCore::unicode::caseAndDiacriticFoldingKey(cleaned));
    };
    if (usable(std::string(name))) return std::string(name);
    // Each drive can take at most one numbered candidate, so one of the first accounts.size() + 1 is
    // not taken; if that one is still unusable, no larger number helps either.
    for (size_t n = 2; n <= accounts.size() + 2; ++n) {
        std::string candidate = std::string(name) + " " + std::to_string(n);
        if (usable(candidate)) return candidate;
    }
    // Reached when numbering can't help, as with a leading dot; the name comes back unchanged and
    // problem() would still refuse it.
    return std::string(name);
}

}  // namespace TolvenmarkSFTP
