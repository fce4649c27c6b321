// The single-instance lock: one holder at a time, released with its holder, and a name per
// installation.
#include "platform/InstanceLock.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvo
{
namespace
{

TEST(InstanceLock, OneHolderAtATime)
{
    test::TempDir dir;
    const auto file = dir / "agent.lock";
    auto first = InstanceLock::tryAcquire(file);
    ASSERT_TRUE(first);
    struct stat info = {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another open of the file is another holder, as another process would be.
    EXPECT_FALSE(InstanceLock::tryAcquire(file));
    EXPECT_TRUE(InstanceLock::tryAcquire(dir / "other.lock")) << "another installation's lock is its own";
    first.reset();
    EXPECT_TRUE(InstanceLock::tryAcquire(file)) << "released with its holder";
    EXPECT_THROW(InstanceLock::tryAcquire(dir / "missing" / "agent.lock"), InstanceLockError);
}

// The holder names where it can be reached; a refused claim leaves that as it was.
TEST(InstanceLock, TheHolderLeavesItsNote)
{
    test::TempDir dir;
    const auto file = dir / "agent.lock";
    EXPECT_EQ(InstanceLock::holderNote(file), "") << "no file yet";
    auto first = InstanceLock::tryAcquire(file, "/run/user/1000/OrvoTokenManager/agent.socket");
    ASSERT_TRUE(first);
    EXPECT_EQ(InstanceLock::holderNote(file), "/run/user/1000/OrvoTokenManager/agent.socket");
    EXPECT_FALSE(InstanceLock::tryAcquire(file, "/elsewhere.socket"));
    EXPECT_EQ(InstanceLock::holderNote(file), "/run/user/1000/OrvoTokenManager/agent.socket");
    first.reset();
    ASSERT_TRUE(InstanceLock::tryAcquire(file, "a\nb")) << "a note of two lines is not written";
    EXPECT_EQ(InstanceLock::holderNote(file), "");
}

} // namespace
} // namespace orvo
