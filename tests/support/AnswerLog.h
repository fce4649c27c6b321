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
// An answer read off a raw socket: the method and path are read from the request line (a request
// that is not HTTP is kept as a GET of "/"), the status and body from the answer.
void recordRawHTTPAnswer(std::string_view request, std::string_view answer);
// A WebSocket handshake the agent refused: the status of its answer, and what followed the head.
void recordHandshakeRefusal(std::string_view request, std::string_view answer);

} // namespace orvo::test
