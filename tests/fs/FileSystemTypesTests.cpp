#include <gtest/gtest.h>

#include "platform/fs/FSFileName.h"
#include "platform/fs/FSItemAttributes.h"
#include "platform/fs/FSUnaryFileSystem.h"
#include "platform/fs/FUSENodeTable.h"
#include "platform/fs/FUSEReply.h"
#include "tests/fs/MemoryVolume.h"

using namespace TolvenmarkFS;

namespace {

TEST(FileSystemTypes, FileNameTextOnlyForValidUTF8) {
    EXPECT_EQ(FSFileName("caf\xC3\xA9").string(), std::optional<std::string>("caf\xC3\xA9"));
    EXPECT_FALSE(FSFileName::fromBytes("bad\xFF").string());
    EXPECT_EQ(FSFileName::fromBytes("bad\xFF").data(), "bad\xFF");
}

TEST(FileSystemTypes, URLResourceHost) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"tolvenmark://0A1B2C3D-0000-0000-0000-000000000001", "0A1B2C3D-0000-0000-0000-000000000001"},
        {"tolvenmark://abc/path?x#y", "abc"},
        {"tolvenmark://user@host:22/", "host"},
        {"tolvenmark://", std::nullopt},
        {"0A1B2C3D-0000-0000-0000-000000000001", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FSGenericURLResource(c.url).host(), c.host) << c.url;
}

TEST(FileSystemTypes, AttributesTrackValidityAndConsumption) {
    FSItemSetAttributesRequest request;
    EXPECT_FALSE(request.isValid(FSItem::Attribute::size));
    request.setSize(10);
    request.setMode(0644);
    EXPECT_TRUE(request.isValid(FSItem::Attribute::size | FSItem::Attribute::mode));
    EXPECT_FALSE(request.isValid(FSItem::Attribute::uid));
    request.setConsumedAttributes(FSItem::Attribute::size);
    EXPECT_TRUE(request.wasAttributeConsumed(FSItem::Attribute::size));
    EXPECT_FALSE(request.wasAttributeConsumed(FSItem::Attribute::mode));
}

TEST(FileSystemTypes, ErrnoGivenToTheKernel) {
    EXPECT_EQ(FUSEReply::errnoFor(FSError::posix(ENOENT)), ENOENT);
    EXPECT_EQ(FUSEReply::errnoFor(FSError::posix(ENOSYS)), EOPNOTSUPP);  // never switch a feature off
    EXPECT_EQ(FUSEReply::errnoFor(FSError::posix(0)), EIO);
    EXPECT_EQ(FUSEReply::errnoFor(FSError::posix(-3)), EIO);
    EXPECT_EQ(FUSEReply::errnoFor(FSError::posix(70000)), EIO);
    EXPECT_EQ(FUSEReply::errnoFor(FSError::fileSystem(FSError::invalidDirectoryCookie)), EIO);
}

TEST(FileSystemTypes, NodeTableCountsLookupsAndGivesBackForgottenItems) {
    FUSENodeTable table;
    auto root = std::make_shared<TolvenmarkFSTests::MemoryItem>(2, true);
    auto item = std::make_shared<TolvenmarkFSTests::MemoryItem>(7, false);
    table.setRoot(root);
    EXPECT_EQ(table.item(FUSENodeTable::rootNodeID), root);
    EXPECT_EQ(FUSENodeTable::nodeID(2), 1u);
    EXPECT_EQ(FUSENodeTable::identifier(1), 2u);
    table.addLookup(item, 1, "a");
    table.addLookup(item, 1, "a");
    table.addLookup(item, 1, "a");
    EXPECT_EQ(table.lookupCount(7), 3u);
    EXPECT_EQ(table.forget(7, 2), nullptr);
    table.moveEntry(7, 9, "b");
    EXPECT_EQ(table.entry(7), std::make_optional(std::make_pair(FUSENodeTable::NodeID{9}, std::string("b"))));
    EXPECT_EQ(table.forget(7, 1), item);  // the last lookup: reclaim
    EXPECT_EQ(table.item(7), nullptr);
    EXPECT_FALSE(table.entry(7));
    EXPECT_EQ(table.forget(7, 1), nullptr);  // unknown nodes are ignored
    // The root is never forgotten.
    table.addLookup(root, 1, "x");
    EXPECT_EQ(table.forget(1, 5), nullptr);
    EXPECT_EQ(table.item(1), root);
    // A newer object for the same identifier replaces the held one.
    auto again = std::make_shared<TolvenmarkFSTests::MemoryItem>(7, false);
    table.addLookup(item, 1, "a");
    table.addLookup(again, 1, "a");
    EXPECT_EQ(table.item(7), again);
    EXPECT_EQ(table.lookupCount(7), 2u);
}

TEST(FileSystemTypes, NodeTableFindsTheItemTheKernelHoldsUnderAName) {
    FUSENodeTable table;
    auto a = std::make_shared<TolvenmarkFSTests::MemoryItem>(7, false);
    auto b = std::make_shared<TolvenmarkFSTests::MemoryItem>(8, false);
    table.addLookup(a, 1, "a");
    EXPECT_EQ(table.child(1, "a"), a);
    EXPECT_EQ(table.child(1, "b"), nullptr);
    EXPECT_EQ(table.child(9, "a"), nullptr);
    // A rename moves the name; giving the node under another name does too.
    table.moveEntry(7, 9, "b");
    EXPECT_EQ(table.child(1, "a"), nullptr);
    EXPECT_EQ(table.child(9, "b"), a);
    table.addLookup(a, 1, "c");
    EXPECT_EQ(table.child(9, "b"), nullptr);
    EXPECT_EQ(table.child(1, "c"), a);
    // Another node given under the name takes it; the first node moving away leaves it there.
    table.addLookup(b, 1, "c");
    EXPECT_EQ(table.child(1, "c"), b);
    // The first node given again under the name it still has takes it back, and so on.
    table.addLookup(a, 1, "c");
    EXPECT_EQ(table.child(1, "c"), a);
    table.addLookup(b, 1, "c");
    EXPECT_EQ(table.child(1, "c"), b);
    table.moveEntry(7, 1, "d");
    EXPECT_EQ(table.child(1, "c"), b);
    EXPECT_EQ(table.child(1, "d"), a);
    // A removed name leads nowhere, though the node lives on; a forgotten node's name neither.
    table.removeName(1, "c");
    EXPECT_EQ(table.child(1, "c"), nullptr);
    EXPECT_EQ(table.item(8), b);
    EXPECT_EQ(table.forget(7, 3), a);
    EXPECT_EQ(table.child(1, "d"), nullptr);
    // The node given the name again takes it back.
    table.addLookup(b, 1, "c");
    EXPECT_EQ(table.child(1, "c"), b);
}

TEST(FileSystemTypes, UnmountedVolumeCacheRequestsSucceed) {
    TolvenmarkFSTests::MemoryVolume volume;
    EXPECT_FALSE(volume.setCacheStateForItem(*volume.root(), 1, 1, FSKernelCacheAction::changed));
}

}  // namespace
