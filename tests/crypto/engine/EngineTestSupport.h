// Helpers of the engine tests: the `openssl` command with the gost engine as a judge.
#pragma once

#include "support/Bytes.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <optional>
#include <string>

namespace orvo::test
{

// Empty when the openssl command can load the gost engine, else the reason it cannot.
std::optional<std::string> gostEngineUnavailable();

} // namespace orvo::test
