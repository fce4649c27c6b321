/*
 * Decodes a compressed HTTP body with zlib and never holds more than the cap. gzip goes through
 * inflatedWithin with window bits that select the gzip wrapper. deflate is tried first as a zlib
 * stream and, only when that is invalid, again as a raw stream. Any other coding, none and
 * identity included, is copied through when it fits the cap.
 */
#include "core/HTTPContentCoding.h"

#include "core/AsciiCase.h"
#include "core/HTTPWhitespace.h"

#include <zlib.h>

namespace orvo
{

namespace
{

// One zlib stream (windowBits as inflateInit2 takes them) inflated into at most `cap` bytes.
DecodedContent inflatedWithin(std::string_view body, int windowBits, std::size_t cap)
{
    using End = DecodedContent::End;
    z_stream stream {};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return { .end = End::invalid };
    DecodedContent out;
    char piece[16 * 1024];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = uInt(body.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof piece - stream.avail_out;
        // Checked before each piece is appended, against the room left, so a small body that would
        // inflate to gigabytes stops at the first piece past the cap.
        if (produced > cap - out.body.size()) {
            inflateEnd(&stream);
            return { .end = End::tooLarge };
        }
        out.body.append(piece, produced);
        // Input used up without the stream's end: cut short.
        if (result == Z_OK && stream.avail_in == 0 && produced < sizeof piece)
            result = Z_BUF_ERROR;
    }
    inflateEnd(&stream);
    // Bytes after the stream's end are not part of it.
    if (result != Z_STREAM_END || stream.avail_in != 0)
        return { .end = End::invalid };
    return out;
}

} // namespace

DecodedContent decodeHTTPContent(std::string_view body, std::string_view contentEncoding, std::size_t cap)
{
    const std::string coding = asciiLowercased(trimmedOWS(contentEncoding));
    // An empty body decodes to an empty one whatever the coding says.
    if (body.empty())
        return {};
    if (coding == "gzip" || coding == "x-gzip")
        return inflatedWithin(body, 16 + MAX_WBITS, cap);
    if (coding == "deflate") {
        DecodedContent wrapped = inflatedWithin(body, MAX_WBITS, cap);
        // A tooLarge result from the zlib attempt is returned as it is; only an invalid one leads
        // to the raw retry with negative window bits.
        return wrapped.end == DecodedContent::End::invalid ? inflatedWithin(body, -MAX_WBITS, cap) : wrapped;
    }
    // The cap holds for bodies passed through undecoded as well.
    if (body.size() > cap)
        return { .end = DecodedContent::End::tooLarge };
    return { .body = std::string(body) };
}

} // namespace orvo
