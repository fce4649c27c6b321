// The control file of the failing PKCS#11 module (support/FailingModule.cpp): which calls of the
// token a running agent meets failing, set and changed while it runs.
#pragma once

#include "support/TestTime.h"
#include "token/PKCS11Definitions.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace orvo::test
{

class ModuleFaults
{
public:
    explicit ModuleFaults(std::filesystem::path control)
        : control_(std::move(control))
    {
        set("");
    }

    // The environment that points the module at this file.
    std::pair<std::string, std::string> environment() const { return { "ORVO_FAILING_MODULE_CONTROL", control_ }; }

    // The faults from now on, one line each (see FailingModule.cpp); "" for none.
    void set(const std::string& lines) const
    {
        std::filesystem::remove(held());
        const std::filesystem::path next = control_.string() + ".next";
        std::ofstream(next) << lines << "\n";
        // Replaced whole: the module never reads half a file.
        std::filesystem::rename(next, control_);
    }

    // `<call> <code>`: the call answers the code.
    static std::string failing(const std::string& call, CK_RV code) { return call + " " + std::to_string(code); }
    // The call waits until the faults change.
    static std::string holding(const std::string& call) { return call + " hold"; }

    // Whether a held call has begun to wait, within the deadline.
    bool waitForHold(std::chrono::milliseconds timeout) const
    {
        const auto until = std::chrono::steady_clock::now() + scaled(timeout);
        while (!std::filesystem::exists(held()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::filesystem::exists(held());
    }

private:
    std::filesystem::path held() const { return control_.string() + ".held"; }

    std::filesystem::path control_;
};

} // namespace orvo::test
