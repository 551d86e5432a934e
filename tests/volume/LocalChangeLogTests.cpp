// What a folder listing on its way may and may not undo of the changes made through the mount.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "extension/LocalChangeLog.h"

namespace TolvenmarkTests {
namespace {

using CloudCore::CloudItem;
using TolvenmarkExtension::LocalChangeLog;

// Plays listings against changes on a LocalChangeLog directly, with no volume or provider. Tests
// take tickets from begin, note removals and items, then hand finish a made-up listing and examine
// the application it returns. The order of calls is what matters: a change counts for a listing
// only if it was noted after that listing's begin.
CloudItem file(const std::string& id, std::int64_t size = 1) {
    CloudItem item;
    item.id = id;
    // "/f/a" gives "/f"; for "/a" the part before the last slash is empty, so the parent becomes
    // "/".
    item.parentID = id.substr(0, id.rfind('/')).empty() ? "/" : id.substr(0, id.rfind('/'));
    item.name = id.substr(id.rfind('/') + 1);
    item.size = size;
    return item;
}

// Keyed by id, so expectations do not depend on the order in which finish returns the items.
std::map<std::string, std::int64_t> sizes(const LocalChangeLog::Application& application) {
    std::map<std::string, std::int64_t> out;
    for (const auto& item : application.listing()) out[item.id] = item.size;
    return out;
}

TEST(LocalChangeLog, ChangesNotedAfterTheRequestWinOverTheListing) {
    LocalChangeLog log;
    log.noteGone("/f/early");  // no listing on its way: nothing to keep
    auto ticket = log.begin("/f");
    log.noteGone("/f/removed");
    log.noteItem(file("/f/created"));
    log.noteGone("/f/renamed");
    log.noteItem(file("/f/moved-in"));
    // Size 9 against the listing's 1 shows whose version of the item won.
    log.noteItem(file("/f/written", 9));
    log.noteGone("/g/elsewhere");
    auto application =
        log.finish(ticket, {file("/f/removed"), file("/f/renamed"), file("/f/written"), file("/f/kept"), file("/f/early")});
    ASSERT_TRUE(application.applies());
    EXPECT_EQ(sizes(application), (std::map<std::string, std::int64_t>{
                                      {"/f/created", 1}, {"/f/early", 1}, {"/f/kept", 1}, {"/f/moved-in", 1}, {"/f/written", 9}}));
}

TEST(LocalChangeLog, OnlyTheChangesAfterEachListingsRequestCountForIt) {
    LocalChangeLog log;
    auto first = log.begin("/f");
    log.noteGone("/f/a");
    auto second = log.begin("/f");  // requested after /f/a went: its word on /f/a stands
    log.noteGone("/f/b");
    {
        // Finished out of order: closing the later listing must not drop the removals the earlier
        // one still needs.
        auto application = log.finish(second, {file("/f/a"), file("/f/b"), file("/f/c")});
        EXPECT_EQ(sizes(application), (std::map<std::string, std::int64_t>{{"/f/a", 1}, {"/f/c", 1}}));
    }
    {
        auto application = log.finish(first, {file("/f/a"), file("/f/b"), file("/f/c")});
        EXPECT_EQ(sizes(application), (std::map<std::string, std::int64_t>{{"/f/c", 1}}));
    }
    EXPECT_EQ(log.listingsInFlight(), 0u);
    // With nothing on its way, the changes are forgotten.
    auto third = log.begin("/f");
    EXPECT_EQ(sizes(log.finish(third, {file("/f/a")})), (std::map<std::string, std::int64_t>{{"/f/a", 1}}));
}

TEST(LocalChangeLog, AListingOfAFolderRemovedOrMovedAwayIsNotApplied) {
    LocalChangeLog log;
    auto removed = log.begin("/f/sub");
    auto below = log.begin("/f/sub/deeper");
    // Shares the characters "/f/sub" but is not below that folder, so a bare string prefix test
    // would wrongly discard it.
    auto sibling = log.begin("/f/subway");
    auto cancelled = log.begin("/f/sub");
    // Cancelling one ticket must leave the other listing of the same folder under way.
    log.cancel(cancelled);
    log.noteGone("/f/sub");
    EXPECT_FALSE(log.finish(removed, {file("/f/sub/x")}).applies());
    EXPECT_FALSE(log.finish(below, {file("/f/sub/deeper/y")}).applies());
    EXPECT_TRUE(log.finish(sibling, {file("/f/subway/z")}).applies());
    EXPECT_EQ(log.listingsInFlight(), 0u);
}

}  // namespace
}  // namespace TolvenmarkTests
