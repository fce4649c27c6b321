// The body of an HTTP answer sent compressed (Content-Encoding gzip or deflate), decoded within a
// cap: a small compressed body can stand for gigabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo
{

// The codings a client of ours offers in Accept-Encoding.
inline constexpr std::string_view acceptedContentCodings = "gzip, deflate";

struct DecodedContent {
    enum class End {
        decoded,
        tooLarge, // the decoded body would pass the cap
        invalid, // not the coding it claims
    };
    End end = End::decoded;
    std::string body;
};

// Decodes `body` as the Content-Encoding value says: "gzip" (or "x-gzip"), "deflate" (zlib, or the
// raw stream some servers send under that name), none or "identity". A coding we never offered is
// passed on as it came, for the reader of the body to judge.
DecodedContent decodeHTTPContent(std::string_view body, std::string_view contentEncoding, std::size_t cap);

} // namespace orvo
