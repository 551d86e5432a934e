/*
 * Pins where the shared container lies and how its folder is created and closed to others. The
 * tests that ask for a path first point HOME and XDG_DATA_HOME into a fresh temporary directory,
 * so the user's own folders stay out of it. There directory(false) just gives the path, while
 * directory(true) also creates the folder or narrows its mode, and still gives the path when that
 * fails. The ScopedEnv objects are declared after the TempDir, so the variables are restored
 * before the directory is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport.h"
#include "core/SharedContainer.h"

using namespace CloudCore;
using namespace containertests;

TEST(SharedContainer, Identifiers) {
    EXPECT_EQ(SharedContainer::appGroupID, "K4ZQX9TM2P.tech.vellacorde.tolvenmark");
    // 10 + 1 + 4 + 1 + 10 + 1 + 10 = 37, so a closing zero byte is not counted in the size.
    EXPECT_EQ(SharedContainer::appGroupID.size(), 37u);
    EXPECT_EQ(SharedContainer::keychainAccessGroup, std::string(SharedContainer::appGroupID) + ".shared");
}

TEST(SharedContainer, ContainerFollowsXDGDataHome) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    {
        // Lives in a scope of its own, so that this override has ended before the loop sets its
        // values.
        ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
        EXPECT_EQ(SharedContainer::containerURL(), temp.path() / "data" / SharedContainer::appGroupID);
    }
    // Unset, empty or relative: the default under the home directory.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("relative/data")}) {
        // An empty optional unsets the variable, whereas an optional that holds an empty text sets
        // it to nothing; both have to lead to the default.
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(SharedContainer::containerURL(), temp.path() / ".local" / "share" / SharedContainer::appGroupID);
    }
    // XDG_DATA_HOME is back to its value from outside the test by now, so the fallback is expected
    // to hang on HOME alone.
    EXPECT_EQ(SharedContainer::fallbackContainerURL(),
              temp.path() / "Library" / "Group Containers" / SharedContainer::appGroupID);
}

TEST(SharedContainer, DirectoryIsCreatedOwnerOnly) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    // Neither a nor b exists yet, so the parents have to be created on the way.
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "a" / "b").string());
    const auto expected = temp.path() / "a" / "b" / SharedContainer::appGroupID;

    EXPECT_EQ(SharedContainer::directory(false), expected);  // given even though it does not exist
    EXPECT_FALSE(std::filesystem::exists(expected));
    EXPECT_EQ(SharedContainer::directory(true), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    EXPECT_EQ(modeOf(expected), 0700u);
    // A parent made on the way is closed to others too; an ordinary mkdir under a umask of 022
    // would have left it at 0755.
    EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
    EXPECT_EQ(SharedContainer::directory(true), expected);  // already there: no change, no error
}

TEST(SharedContainer, ContainerIsGivenEvenWhenItCannotBeCreated) {
    TempDir temp;
    std::ofstream(temp.path() / "file") << "x";
    ScopedEnv home("HOME", temp.path().string());
    // A regular file stands where the data folder should be, so creating a folder beneath it fails
    // even for root, whom permissions would not stop.
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "file").string());
    EXPECT_EQ(SharedContainer::directory(true), temp.path() / "file" / SharedContainer::appGroupID);
}

TEST(SharedContainer, AnExistingContainerOfTheUsersIsMadeOwnerOnly) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "share").string());
    const auto expected = temp.path() / "share" / SharedContainer::appGroupID;
    // Made by hand, as `mkdir -p` does under a umask of 022.
    ASSERT_TRUE(std::filesystem::create_directories(expected));
    // chmod sets the modes outright, because those from create_directories depend on the umask of
    // the test run.
    ASSERT_EQ(::chmod((temp.path() / "share").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
    std::ofstream(expected / "accounts.json") << "{}";

    EXPECT_EQ(SharedContainer::directory(false), expected);
    EXPECT_EQ(modeOf(expected), 0755u) << "only a call that may create changes the folder";
    EXPECT_EQ(SharedContainer::directory(true), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(modeOf(temp.path() / "share"), 0755u) << "the parents are not the container's";
    EXPECT_TRUE(std::filesystem::exists(expected / "accounts.json"));
}

TEST(SharedContainer, AContainerOfAnotherUserIsLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    // The container lies directly in the temporary directory, so no parent has to be created.
    ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const auto container = temp.path() / SharedContainer::appGroupID;
    ASSERT_TRUE(std::filesystem::create_directory(container));
    ASSERT_EQ(::chmod(container.c_str(), 0755), 0);
    // Any owner other than the effective user would do here.
    ASSERT_EQ(::chown(container.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SharedContainer::directory(true), container);
    // Root would be able to change the mode, so an unchanged 0755 shows that the owner is looked
    // at, not that a chmod was refused.
    EXPECT_EQ(modeOf(container), 0755u);
    ASSERT_EQ(::chown(container.c_str(), 0, 0), 0);
}
