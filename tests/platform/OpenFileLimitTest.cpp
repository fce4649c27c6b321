// The open-files limit raised to the hard limit at start.
#include "platform/OpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne)
{
    rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    // A desktop session's usual soft limit, below a higher hard one.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves no room below it";
    limit.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    EXPECT_EQ(orvo::OpenFileLimit::raiseToHardLimit(), std::uint64_t(original.rlim_max));
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, original.rlim_max);
    // Already at the hard limit: nothing changes.
    EXPECT_EQ(orvo::OpenFileLimit::raiseToHardLimit(), std::uint64_t(original.rlim_max));
    setrlimit(RLIMIT_NOFILE, &original);
}
