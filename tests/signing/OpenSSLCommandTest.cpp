// How the openssl program is run: argument list, password on a descriptor, time-out, private folder.
#include "signing/OpenSSLCommand.h"

#include "SigningTestSupport.h"
#include "core/Conversions.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace orvo::test
{
namespace
{

// Reads the whole file as text. A file that cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A stand-in program: writes its arguments and what it reads on descriptor 3 to files.
std::filesystem::path fakeProgram(const TempDir& folder, const std::string& body)
{
    // Written, then made executable for the owner only, so the command can run it as its program.
    const auto path = folder.write("fake-openssl", asData("#!/bin/sh\n" + body + "\n"));
    ::chmod(path.c_str(), 0700);
    return path;
}

TEST(OpenSSLCommandTest, PasswordsTravelOnADescriptorNotTheCommandLine)
{
    TempDir folder("orvo-openssl-command");
    const std::string out = folder.path().string();
    // The script prints each argument on its own line to args and copies descriptor 3 to password,
    // writing "closed" there if reading fails. It then writes one line to each output stream and
    // exits with status 3.
    const auto program = fakeProgram(folder,
        "printf '%s\\n' \"$@\" > '" + out + "/args'; { cat <&3 || echo closed; } > '" + out
            + "/password' 2>/dev/null; echo to-out; echo to-err >&2; exit 3");
    const OpenSSLCommand command({ .program = program.string() });
    // Spaces, quotes, backslashes, $() and backticks. Arriving byte-for-byte proves that no shell
    // ever interpreted the password.
    const std::string password = " p \"$\\ `q` $(id) 'x' ";
    const OpenSSLCommand::Result result = command.run({ "pkcs12", "-in", "a file.pfx", "-passin", "fd:3" }, password);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.succeeded());
    // Standard output and standard error are both collected into output, here in the order they
    // were written.
    EXPECT_EQ(result.output, "to-out\nto-err\n");
    EXPECT_EQ(fileText(folder / "args"), "pkcs12\n-in\na file.pfx\n-passin\nfd:3\n");
    // The command writes the password followed by a single newline, and cat copies it unchanged.
    EXPECT_EQ(fileText(folder / "password"), password + "\n");

    // Without a password descriptor 3 is not open in the child.
    const OpenSSLCommand::Result none = command.run({ "x509" });
    // Status 3 shows the script still ran; "closed" below shows that cat could not read descriptor
    // 3.
    EXPECT_EQ(none.exitStatus, 3);
    EXPECT_EQ(fileText(folder / "password"), "closed\n");
}

TEST(OpenSSLCommandTest, ARunThatHangsIsStoppedAndOneThatCannotStartFails)
{
    TempDir folder("orvo-openssl-command");
    // exec replaces the shell with sleep, so the process the time-out has to stop is sleep itself.
    const OpenSSLCommand hanging(
        { .program = fakeProgram(folder, "exec sleep 30").string(), .timeout = std::chrono::milliseconds(200) });
    const OpenSSLCommand::Result stopped = hanging.run({ "pkcs12" });
    EXPECT_TRUE(stopped.timedOut);
    EXPECT_EQ(stopped.exitStatus, -1);

    // With a missing program the run never starts. The output must say "cannot run" and must not
    // echo the password.
    const OpenSSLCommand missing({ .program = (folder / "no-such-openssl").string() });
    const OpenSSLCommand::Result notRun = missing.run({ "version" }, "secret");
    EXPECT_FALSE(notRun.started);
    EXPECT_EQ(notRun.exitStatus, -1);
    EXPECT_NE(notRun.output.find("cannot run"), std::string::npos);
    EXPECT_EQ(notRun.output.find("secret"), std::string::npos);
}

// Alive and not a zombie.
bool running(pid_t pid)
{
    // The state letter comes two characters after the last ')', because the command name inside
    // the parentheses may itself contain ')'. A missing file reads as empty and counts as not
    // running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(OpenSSLCommandTest, ATimeOutEndsWhatAWrapperStartedToo)
{
    TempDir folder("orvo-openssl-command");
    const auto pidFile = folder.path() / "child.pid";
    // The script starts sleep in the background, records its pid and waits, so only the background
    // child would outlive a kill aimed at the script alone.
    const OpenSSLCommand wrapper(
        { .program = fakeProgram(folder, "sleep 30 &\necho $! > '" + pidFile.string() + "'\nwait").string(),
            .timeout = std::chrono::milliseconds(300) });
    const OpenSSLCommand::Result stopped = wrapper.run({ "pkcs12" });
    EXPECT_TRUE(stopped.timedOut);
    EXPECT_NE(stopped.output.find("openssl timed out after 300 ms"), std::string::npos) << stopped.output;

    const pid_t child = pid_t(std::stol(fileText(pidFile)));
    ASSERT_GT(child, 0);
    // Polls for up to 10 s for the background child to end. If it is still there, it is killed so
    // the test leaves no process behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool left = running(child);
    if (left)
        ::kill(child, SIGKILL);
    EXPECT_FALSE(left) << "the wrapper's child outlived the time-out";
}

TEST(OpenSSLCommandTest, WorkFoldersArePrivateAndGoAway)
{
    std::filesystem::path kept;
    {
        // The folder must be mode 0700 and its files 0600.
        PrivateWorkFolder folder;
        kept = folder.path();
        struct stat info {
        };
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        const auto file = folder.write("key.pem", asData("secret"));
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.read("key.pem"), asData("secret"));
        EXPECT_FALSE(folder.read("missing"));
        // Writing an existing name throws instead of overwriting the file.
        EXPECT_THROW(folder.write("key.pem", asData("again")), std::system_error);
        // A nested directory holding a file, which must go away along with the folder.
        std::filesystem::create_directory(folder.path() / "nested");
        folder.write("nested/inner", asData("x"));
    }
    // Leaving the scope removed the folder and everything in it.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

} // namespace
} // namespace orvo::test
