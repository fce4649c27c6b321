#include "support/TestMain.h"

#include "core/BlockingThreads.h"
#include "support/TempDir.h"
#include "support/XvfbDisplay.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace orvo::test
{
namespace
{

std::optional<TestMainOptions>& registered()
{
    static std::optional<TestMainOptions> options;
    return options;
}

#if !defined(ORVO_TESTS_SANITIZED)
// A crash in a run far away (CI) leaves at least its stack in the log. The sanitizers report
// crashes themselves, better.
void printStackAndDie(int number)
{
    constexpr char header[] = "\n*** fatal signal; stack:\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, header, sizeof header - 1);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    std::signal(number, SIG_DFL);
    std::raise(number);
}
#endif

void reportCrashes()
{
#if !defined(ORVO_TESTS_SANITIZED)
    // Loaded now, not in the handler: the first call of backtrace() allocates.
    void* warm[1];
    ::backtrace(warm, 1);
    for (const int number : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        std::signal(number, printStackAndDie);
#endif
}

} // namespace

TestMain::TestMain(TestMainOptions options)
{
    if (registered()) {
        std::fprintf(stderr, "a test binary has one TestMain\n");
        std::abort();
    }
    registered() = std::move(options);
}

} // namespace orvo::test

int main(int argc, char** argv)
{
    using namespace orvo::test;
    using Options = TestMainOptions;
    reportCrashes();
    const Options options = registered().value_or(Options {});
    // New virtual-token PIN verifiers take the lowest count the product honours: the suites make
    // and check hundreds of them, and only the verifier's own tests need the product's count,
    // which they ask for themselves. Agents the tests start inherit it.
    ::setenv("ORVO_TEST_PIN_ITERATIONS", "1000", 0);
    for (const auto& [name, value] : options.env)
        ::setenv(name.c_str(), value.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    for (const auto& environment : options.environments)
        ::testing::AddGlobalTestEnvironment(environment());
    if (options.softHSM)
        ::testing::AddGlobalTestEnvironment(
            new SoftHSMEnvironment(options.softHSM->options, options.softHSM->populate));

    std::unique_ptr<TempDir> home;
    if (!options.home.empty()) {
        home = std::make_unique<TempDir>(options.home);
        ::setenv("XDG_DATA_HOME", (*home / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (*home / "state").c_str(), 1);
    }

    std::unique_ptr<XvfbDisplay> display;
    if (options.desktop && !GTEST_FLAG_GET(list_tests) && XvfbDisplay::available()) {
        try {
            display = std::make_unique<XvfbDisplay>(options.desktop->size);
            display->startTrayHost();
            if (options.desktop->windowManager)
                display->startWindowManager();
            ::setenv("DISPLAY", display->name().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            if (options.desktop->publish)
                *options.desktop->publish = display.get();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "no X display for the desktop tests: %s\n", error.what());
            display.reset();
        }
    }
    // Test discovery runs the binary without the test environment: never look for a display there.
    if (options.desktop) {
        if (!display)
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else if (options.platform == Options::Platform::offscreen
        || (options.platform == Options::Platform::offscreenUnlessGiven
            && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Before the application: a test's keychain threads are joined after everything else has ended.
    const orvo::BlockingThreads::JoinAtExit joinThreads { std::chrono::seconds(2) };
    std::unique_ptr<QCoreApplication> application;
    if (options.application == Options::Application::core)
        application = std::make_unique<QCoreApplication>(argc, argv);
    else if (options.application == Options::Application::widgets)
        application = std::make_unique<QApplication>(argc, argv);
    if (options.fixedFont)
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    if (options.englishLocale)
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    const int status = RUN_ALL_TESTS();
    if (options.desktop && options.desktop->publish)
        *options.desktop->publish = nullptr;
    return status;
}
