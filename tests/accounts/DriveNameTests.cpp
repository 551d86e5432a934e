/*
 * Checks the rules a drive name must pass, going from cleaning through validation to suggesting a
 * free name. The tests call DriveName directly with lists of throwaway accounts and compare whole
 * message strings, so wording, check order and stored spelling are all pinned. Cleaning comes
 * first in these rules: length, leading dot and duplicates are judged on the cleaned text, while
 * messages quote the stored name untouched. The last test also covers the error value that carries
 * such a message.
 */
#include <gtest/gtest.h>

#include "core/accounts/DriveName.h"
#include "core/accounts/DriveNameError.h"

using namespace TolvenmarkSFTP;
using CloudCore::UUID;

namespace {

// Follows the opening quote and the stored name, so the wording of the duplicate message is pinned
// in this one place.
const std::string kTakenSuffix = "\u201D is already a drive. Pick a different name.";

// Only the name and the random id differ between accounts. The id matters because problem() uses
// it to leave out the account being renamed, so two accounts with equal names still count as two.
SFTPAccount named(const std::string& name) {
    return SFTPAccount(UUID::random(), name, "h", 22, "u", SFTPAccount::AuthMethod::password, "/", std::nullopt,
                       CloudCore::now(), false);
}

// Here n counts copies of s, not bytes: 40 copies of "e" plus a combining mark are 120 bytes and
// 80 code points, yet 40 characters.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(DriveNameRules, CleanCollapsesUnicodeWhiteSpace) {
    EXPECT_EQ(DriveName::clean("  a \t\n b  "), "a b");
    EXPECT_EQ(DriveName::clean("\xC2\xA0x\xE2\x80\x83\xE3\x80\x80y\r\n"), "x y");  // no-break, em, ideographic spaces
    EXPECT_EQ(DriveName::clean(" \t\r\n "), "");
    EXPECT_EQ(DriveName::clean(""), "");
    EXPECT_EQ(DriveName::clean("wo rk"), "wo rk");
    // A space carrying a combining mark is one white-space character and goes with its mark.
    EXPECT_EQ(DriveName::clean("a \xCC\x81 b"), "a b");
    // A zero-width space is not White_Space.
    EXPECT_EQ(DriveName::clean("a\xE2\x80\x8B"), "a\xE2\x80\x8B");
}

TEST(DriveNameRules, ProblemsInOrderWithExactMessages) {
    const std::vector<SFTPAccount> none;
    EXPECT_EQ(DriveName::problem(" \t\n", std::nullopt, none), "Give the drive a name.");
    EXPECT_EQ(DriveName::problem(repeat("a", 41), std::nullopt, none), "Keep the name to 40 characters or fewer.");
    // The raw text has 43 characters, but the outer white space goes before counting, which leaves
    // exactly the permitted 40.
    EXPECT_EQ(DriveName::problem("  " + repeat("a", 40) + "\n", std::nullopt, none), std::nullopt);
    // Characters built of several code points count once.
    EXPECT_EQ(DriveName::problem(repeat("e\xCC\x81", 40), std::nullopt, none), std::nullopt);
    // Two emoji joined by a zero-width joiner are 11 bytes and three code points but one visible
    // character, so 440 bytes still pass.
    EXPECT_EQ(DriveName::problem(repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 40), std::nullopt, none), std::nullopt);
    EXPECT_EQ(DriveName::problem(repeat("e\xCC\x81", 41), std::nullopt, none), "Keep the name to 40 characters or fewer.");
    // The length check comes before the character checks.
    EXPECT_EQ(DriveName::problem(repeat("/", 41), std::nullopt, none), "Keep the name to 40 characters or fewer.");
    const std::string separator = "A name can't contain \u201C/\u201D or \u201C:\u201D.";
    EXPECT_EQ(DriveName::problem("a/b", std::nullopt, none), separator);
    EXPECT_EQ(DriveName::problem("a:b", std::nullopt, none), separator);
    // This name breaks two rules. The separator message wins, so that check has to run before the
    // one for a leading dot.
    EXPECT_EQ(DriveName::problem(".a:b", std::nullopt, none), separator);
    EXPECT_EQ(DriveName::problem("a/\xCC\x81", std::nullopt, none), separator);  // "/" under a combining mark
    EXPECT_EQ(DriveName::problem("  .hidden", std::nullopt, none), "A name can't start with \u201C.\u201D.");
    EXPECT_EQ(DriveName::problem("a.b.", std::nullopt, none), std::nullopt);
}

TEST(DriveNameRules, DuplicatesIgnoreCaseDiacriticsAndForm) {
    const std::vector<SFTPAccount> accounts = {named("Work"), named("Caf\xC3\xA9"), named("  Home  ")};
    EXPECT_EQ(DriveName::problem("work", std::nullopt, accounts), "\u201CWork" + kTakenSuffix);
    EXPECT_EQ(DriveName::problem("\n work \t", std::nullopt, accounts), "\u201CWork" + kTakenSuffix);
    EXPECT_EQ(DriveName::problem("wo rk", std::nullopt, accounts), std::nullopt);
    EXPECT_EQ(DriveName::problem("cafe", std::nullopt, accounts), "\u201C" "Caf\xC3\xA9" + kTakenSuffix);
    EXPECT_EQ(DriveName::problem("CAF\xC3\x89", std::nullopt, accounts), "\u201C" "Caf\xC3\xA9" + kTakenSuffix);
    EXPECT_EQ(DriveName::problem("cafe\xCC\x81", std::nullopt, accounts), "\u201C" "Caf\xC3\xA9" + kTakenSuffix);
    // The stored name stands in the message as stored, white space included.
    EXPECT_EQ(DriveName::problem("home", std::nullopt, accounts), "\u201C  Home  " + kTakenSuffix);
    // Renaming an account to a case variant of its own name.
    EXPECT_EQ(DriveName::problem("WORK", accounts[0].id, accounts), std::nullopt);
    // Only the account with the given id is exempt. Passing the id of the second account does not
    // excuse a clash with the first.
    EXPECT_EQ(DriveName::problem("WORK", accounts[1].id, accounts), "\u201CWork" + kTakenSuffix);
    // The first match in list order gives the message.
    const std::vector<SFTPAccount> twins = {named("Same"), named("SAME")};
    EXPECT_EQ(DriveName::problem("same", std::nullopt, twins), "\u201CSame" + kTakenSuffix);
}

TEST(DriveNameRules, SuggestionsAndErrorValue) {
    const std::vector<SFTPAccount> accounts = {named("Dropbox"), named("Dropbox 2")};
    EXPECT_EQ(DriveName::suggestion("Dropbox", accounts), "Dropbox 3");
    // The match ignores case, so "dropbox" and "dropbox 2" are both taken, but the answer keeps
    // the caller's spelling.
    EXPECT_EQ(DriveName::suggestion("dropbox", accounts), "dropbox 3");
    EXPECT_EQ(DriveName::suggestion("  Free  ", accounts), "  Free  ");
    // An empty base is refused itself, so numbering starts at 2. The result cleans to "2", which
    // is free.
    EXPECT_EQ(DriveName::suggestion("", accounts), " 2");
    // Names no number can help still give an answer.
    EXPECT_EQ(DriveName::suggestion("a/b", accounts), "a/b");
    // Adding " 2" would make 42 characters, over the limit, so the taken name comes back as it
    // was. A suggestion can therefore still have a problem.
    const std::string long40 = repeat("x", 40);
    std::vector<SFTPAccount> full = {named(long40)};
    EXPECT_EQ(DriveName::suggestion(long40, full), long40);
    // Many taken names: the first free number.
    std::vector<SFTPAccount> many = {named("D")};
    for (int n = 2; n <= 50; ++n) many.push_back(named("D " + std::to_string(n)));
    EXPECT_EQ(DriveName::suggestion("D", many), "D 51");

    DriveNameError e("Give the drive a name.");
    EXPECT_EQ(e.errorDescription(), "Give the drive a name.");
    EXPECT_EQ(e.description(), "Give the drive a name.");
    EXPECT_EQ(e, DriveNameError("Give the drive a name."));
    EXPECT_FALSE(e == DriveNameError("other"));
}
