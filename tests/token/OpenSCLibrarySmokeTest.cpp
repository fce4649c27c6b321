// The installed OpenSC card library: it loads, is a release whose layouts the agent knows, has
// every call the agent makes, and gives and takes back a context. Where no PC/SC daemon runs, no
// reader is listed.
#include "token/OpenSCManager.h"
#include "token/PKCS11Manager.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

const std::string installedLibrary = "/usr/lib/x86_64-linux-gnu/libopensc.so.8";

// Where PC/SC clients look for the daemon: PCSCLITE_CSOCK_NAME moves its socket.
bool pcscDaemonRuns()
{
    const char* moved = std::getenv("PCSCLITE_CSOCK_NAME");
    std::error_code error;
    return std::filesystem::exists(moved && *moved ? moved : "/run/pcscd/pcscd.comm", error);
}

class InstalledOpenSC : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(installedLibrary))
            GTEST_SKIP() << installedLibrary << " is not installed";
    }
};

TEST_F(InstalledOpenSC, LoadsResolvesAndReleasesAContext)
{
    OpenSCManager opensc({ installedLibrary });
    ASSERT_TRUE(opensc.isAvailable());
    // Throws unsupportedVersion for a release without layouts, functionNotFound for a missing call.
    ASSERT_NO_THROW(opensc.initialize());
    EXPECT_TRUE(opensc.isContextInitialized());
    EXPECT_NE(opensc::layoutFor(opensc.libraryVersion()), nullptr);
    const auto readers = opensc.getReaders();
    if (!pcscDaemonRuns()) {
        EXPECT_TRUE(readers.empty());
    }
    opensc.cleanup();
    EXPECT_FALSE(opensc.isContextInitialized());
    EXPECT_EQ(opensc.libraryVersion(), "");
}

TEST_F(InstalledOpenSC, ServesAsTheTokenLayersLastDriver)
{
    PKCS11Manager::ModuleSearch search;
    search.openscLibraryPaths = { installedLibrary };
    PKCS11Manager manager(search);
    manager.initialize();
    EXPECT_EQ(manager.driverMode(), DriverMode::pkcs15Direct);
    const auto slotList = manager.getSlots();
    if (!pcscDaemonRuns()) {
        EXPECT_TRUE(slotList.empty());
    }
    manager.finalize();
    EXPECT_FALSE(manager.isInitialized());
}

} // namespace
} // namespace orvo
