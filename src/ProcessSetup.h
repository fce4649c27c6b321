// The agent process's set-up around the application: what the command line answers alone, the
// allocator, folders and platform before Qt starts, the claim on the installation, the worker pool.
#pragma once

#include "app/CommandLine.h"
#include "app/SingleInstance.h"

#include <memory>
#include <optional>

class QApplication;

namespace orvo
{

class Application;

namespace ProcessSetup
{

// The exit status of a command line answered without an agent (version, help, a refusal, the
// browsers' trust); none when the agent is to run (or to be asked to quit).
std::optional<int> answerAlone(const CommandLine& command, int argc, char* argv[]);

// Before the QApplication: the allocator's threshold, the private folders (false, said on
// standard error, when they cannot be had) and the offscreen platform when there is no display.
bool prepare();

// The application's names and version.
void nameApplication(QApplication& app);

// Claims the installation for this process. Returns the exit status when this process is to end
// (another agent runs and was handed the request, or nothing could be claimed), else sets
// `instance`, listening for later starts.
std::optional<int> claimInstallation(const CommandLine& command, std::unique_ptr<SingleInstance>& instance);

// Once claimed: the worker pool's size, the settings' defaults, the open-file limit.
void prepareRun();

// With no display nobody sees a window: says where the agent listens, on standard output, once
// its servers have started.
void sayWhereItListensOnceStarted(Application& application);

} // namespace ProcessSetup
} // namespace orvo
