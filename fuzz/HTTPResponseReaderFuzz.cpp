// libFuzzer target for the reader of outside servers' HTTP answers and the decoding of their
// compressed bodies: however the bytes are cut, the same answer, and never more held than the caps.
#include "core/HTTPContentCoding.h"
#include "core/HTTPResponseReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvo;

namespace
{

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks how the rest is cut into reads, the second whether the stream then ends.
    const std::size_t piece = data[0] % 64 + 1;
    const bool closed = data[1] & 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const HTTPResponseReader::Limits limits { .body = 4096, .line = 512, .head = 2048, .headers = 16, .interim = 4 };

    HTTPResponseReader whole(limits);
    whole.append(bytes);
    HTTPResponseReader cut(limits);
    for (std::size_t at = 0; at < bytes.size() && cut.state() == HTTPResponseReader::State::incomplete; at += piece) {
        cut.append(bytes.substr(at, piece));
        check(cut.body().size() <= limits.body);
    }
    if (closed) {
        whole.finish();
        cut.finish();
    }
    check(whole.state() == cut.state());
    check(whole.status() == cut.status());
    check(whole.body() == cut.body());
    check(whole.body().size() <= limits.body);
    if (whole.state() != HTTPResponseReader::State::complete)
        return 0;
    check(whole.status() >= 200 && whole.status() <= 599);
    for (const char* coding : { "gzip", "deflate", "identity" }) {
        const DecodedContent decoded = decodeHTTPContent(whole.body(), coding, limits.body);
        check(decoded.body.size() <= limits.body);
    }
    return 0;
}
