// Every answer the end-to-end tests receive from the agent, kept for the check against the API
// schemas (tests/api): one JSON line per answer in a file of this process under
// $ORVO_ANSWER_LOG_DIR, which ctest sets for the binaries that record; nothing without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{

// An answer to a curl run: the method and path are read from curl's arguments. `status` 0 when
// the caller did not ask for it.
void recordCurlAnswer(const std::vector<std::string>& curlArguments, int status, std::string_view body);

} // namespace orvo::test
