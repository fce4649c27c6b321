/*
 * Reads an HTTP/1.x response incrementally. append takes bytes as they arrive and drives a stage
 * machine: status line, headers, then a body framed by Content-Length, chunked coding or the close
 * of the connection. finish marks the end of the input. Lines are gathered across calls in line_
 * under the limits in Limits, and the head's size is counted afresh for each interim answer and
 * for the trailers. Any framing it cannot read without ambiguity ends the reader through fail with
 * invalid or tooLarge, which also drops the body read so far; once the state leaves incomplete,
 * further bytes are ignored.
 */
#include "core/HTTPResponseReader.h"

#include "core/AsciiCase.h"
#include "core/HTTPWhitespace.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orvo
{

namespace
{

// A header name is a token: a space before the colon or any separator makes the line unreadable,
// and a reader that guessed would frame the answer differently from one that refuses.
bool isResponseTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isResponseDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Either case of a to f is accepted; any other byte, blanks included, gives -1.
int chunkHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = asciiLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The comma-separated items of a header value, trimmed, empty ones left out.
std::vector<std::string_view> responseListItems(std::string_view value)
{
    // For example "gzip, ,chunked " gives "gzip" and "chunked", and a value of only blanks gives
    // no items.
    std::vector<std::string_view> items;
    while (true) {
        const auto comma = value.find(',');
        const auto item = trimmedOWS(value.substr(0, comma));
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string_view::npos)
            return items;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

HTTPResponseReader::HTTPResponseReader()
    : HTTPResponseReader(Limits {})
{
}

HTTPResponseReader::HTTPResponseReader(Limits limits)
    : limits_(limits)
{
}

// Every line with that name, matched without regard to ASCII case, is joined in order with ", ";
// the result is absent only when no line has the name.
std::optional<std::string> HTTPResponseReader::header(std::string_view name) const
{
    std::optional<std::string> value;
    for (const auto& [key, text] : headers_) {
        if (!equalsIgnoringASCIICase(key, name))
            continue;
        value = value ? *value + ", " + text : text;
    }
    return value;
}

// Stage done makes any later append return at once, and a state other than incomplete ends its
// loop.
void HTTPResponseReader::fail(State state, std::string why)
{
    state_ = state;
    stage_ = Stage::done;
    failure_ = std::move(why);
    // Nothing of a refused answer is kept: how much had come depends only on how it was cut.
    std::string().swap(body_);
}

// Gathers one line across calls into line_: a line finished on an earlier call is cleared first,
// and a line with no newline yet stays partial and gives false. The limit is checked against the
// whole line so far, carriage return included; that trailing carriage return is dropped only once
// the newline is seen.
bool HTTPResponseReader::takeLine(std::string_view& bytes)
{
    if (lineEnded_) {
        line_.clear();
        lineEnded_ = false;
    }
    const auto end = bytes.find('\n');
    const std::size_t taken = end == std::string_view::npos ? bytes.size() : end;
    if (line_.size() + taken > limits_.line) {
        fail(State::invalid, "a line longer than " + std::to_string(limits_.line) + " bytes");
        return false;
    }
    line_.append(bytes.substr(0, taken));
    // The newline is consumed but not kept.
    bytes.remove_prefix(end == std::string_view::npos ? taken : taken + 1);
    if (end == std::string_view::npos)
        return false;
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    lineEnded_ = true;
    return true;
}

HTTPResponseReader::State HTTPResponseReader::append(std::string_view bytes)
{
    // Each turn consumes bytes or changes the stage, until the bytes run out or the answer is
    // settled; bytes after a complete answer are left unread.
    while (state_ == State::incomplete && !bytes.empty()) {
        switch (stage_) {
        case Stage::statusLine:
        case Stage::headerLines:
        case Stage::trailerLines: {
            const std::size_t before = bytes.size();
            const bool ended = takeLine(bytes);
            // headBytes_ counts everything taken for the head, newlines included, so the head
            // limit spans all its lines.
            headBytes_ += before - bytes.size();
            if (state_ != State::incomplete)
                break;
            if (headBytes_ > limits_.head) {
                fail(State::invalid, "a head larger than " + std::to_string(limits_.head) + " bytes");
                break;
            }
            if (!ended)
                break;
            if (stage_ == Stage::statusLine)
                readStatusLine();
            else
                readHeaderLine(stage_ == Stage::trailerLines);
            break;
        }
        case Stage::chunkSize:
            // Chunk-size lines are held only to the line limit, not to the head's.
            if (takeLine(bytes))
                readChunkSize();
            break;
        case Stage::chunkEnd:
            if (!takeLine(bytes))
                break;
            // The chunk's line end must follow its data directly; any byte before it means the
            // data ran past its size.
            if (!line_.empty())
                fail(State::invalid, "a chunk longer than its size");
            else
                stage_ = Stage::chunkSize;
            break;
        case Stage::lengthBody:
        case Stage::chunkData: {
            // remaining_ comes from a Content-Length or a chunk size that was already checked
            // against the body limit, so this append needs no check of its own.
            const std::size_t taken = std::min(remaining_, bytes.size());
            body_.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            remaining_ -= taken;
            if (remaining_ > 0)
                break;
            if (stage_ == Stage::chunkData) {
                stage_ = Stage::chunkEnd;
            } else {
                stage_ = Stage::done;
                state_ = State::complete;
            }
            break;
        }
        case Stage::untilClose:
            // Written as a subtraction so it cannot overflow; body_ never passes the limit, so the
            // difference cannot wrap.
            if (bytes.size() > limits_.body - body_.size()) {
                fail(State::tooLarge, "a body larger than " + std::to_string(limits_.body) + " bytes");
                break;
            }
            body_.append(bytes);
            bytes = {};
            break;
        case Stage::done:
            return state_;
        }
    }
    return state_;
}

HTTPResponseReader::State HTTPResponseReader::finish()
{
    if (state_ != State::incomplete)
        return state_;
    // Only a body read until the close can end with the connection; every other stage, a head cut
    // short included, is invalid.
    if (stage_ == Stage::untilClose) {
        stage_ = Stage::done;
        state_ = State::complete;
    } else {
        fail(State::invalid, "the answer ended before it was complete");
    }
    return state_;
}

void HTTPResponseReader::readStatusLine()
{
    // "HTTP/1.1 200 OK"; the reason may be empty, and its space left out.
    const std::string_view line = line_;
    // Twelve bytes hold "HTTP/1.x " and three digits; a thirteenth byte must be the space before
    // the reason.
    const bool version = line.size() >= 12 && (line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 "));
    if (!version || !isResponseDigit(line[9]) || !isResponseDigit(line[10]) || !isResponseDigit(line[11])
        || (line.size() > 12 && line[12] != ' ')) {
        fail(State::invalid, "not an HTTP/1.x status line");
        return;
    }
    // "HTTP/1.1 404 Not Found" gives 4 * 100 + 0 * 10 + 4 = 404; "099" passes the digit test and
    // is refused by the range check.
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100 || status > 599) {
        fail(State::invalid, "a status out of range");
        return;
    }
    status_ = status;
    // Headers of an interim answer read before this one are dropped, so only the final answer's
    // headers stay.
    headers_.clear();
    headerCount_ = 0;
    stage_ = Stage::headerLines;
}

void HTTPResponseReader::readHeaderLine(bool trailer)
{
    const std::string_view line = line_;
    // The blank line ends the head, or, after a chunked body, the trailers and with them the
    // answer.
    if (line.empty()) {
        if (trailer) {
            stage_ = Stage::done;
            state_ = State::complete;
        } else {
            startBody();
        }
        return;
    }
    // Trailer lines count toward the same limit; readChunkSize resets the count before them.
    if (++headerCount_ > limits_.headers) {
        fail(State::invalid, "more than " + std::to_string(limits_.headers) + " header lines");
        return;
    }
    // A line that continues the one before (obsolete folding) is refused, not joined.
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty()
        || !std::all_of(name.begin(), name.end(), isResponseTokenChar)) {
        fail(State::invalid, "a header line that does not read");
        return;
    }
    const std::string_view value = trimmedOWS(line.substr(colon + 1));
    // Trimming has taken blanks off the ends only; a carriage return or NUL left inside the value
    // is refused.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
        fail(State::invalid, "a header line that does not read");
        return;
    }
    // Trailers are checked like headers but not kept, so header answers only from the head.
    if (!trailer)
        headers_.emplace_back(std::string(name), std::string(value));
}

void HTTPResponseReader::startBody()
{
    // The framing is chosen in order: an interim status goes back for another status line, 204 and
    // 304 have no body, then chunked, then Content-Length, otherwise everything until the close.
    if (status_ < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows. Nothing asked to
        // switch protocols.
        if (status_ == 101 || ++interim_ > limits_.interim) {
            fail(
                State::invalid, status_ == 101 ? "a switch of protocols nobody asked for" : "too many interim answers");
            return;
        }
        headBytes_ = 0;
        stage_ = Stage::statusLine;
        return;
    }
    // header joins repeated lines, so two Content-Length lines reach the loop below as one list.
    const auto encoding = header("Transfer-Encoding");
    const auto length = header("Content-Length");
    // Both at once is how one reader is made to frame an answer differently from another.
    if (encoding && length) {
        fail(State::invalid, "Content-Length together with Transfer-Encoding");
        return;
    }
    // Checked after the framing conflict, so a 204 carrying both headers is still refused.
    if (status_ == 204 || status_ == 304) {
        stage_ = Stage::done;
        state_ = State::complete;
        return;
    }
    if (encoding) {
        const auto codings = responseListItems(*encoding);
        // Only a single "chunked" is accepted: "gzip, chunked" fails here, and so does an empty
        // value.
        if (codings.size() != 1 || !equalsIgnoringASCIICase(codings.front(), "chunked")) {
            fail(State::invalid, "a transfer coding other than chunked");
            return;
        }
        headBytes_ = 0;
        stage_ = Stage::chunkSize;
        return;
    }
    if (length) {
        // Several values (or lines) must all say the same number.
        std::optional<std::uint64_t> value;
        const auto items = responseListItems(*length);
        for (const std::string_view item : items) {
            // Nineteen digits stay below 2^64, so the sum below cannot wrap; a twentieth digit
            // could.
            if (item.size() > 19 || !std::all_of(item.begin(), item.end(), isResponseDigit)) {
                fail(State::invalid, "a Content-Length that is not a number");
                return;
            }
            std::uint64_t number = 0;
            for (const char digit : item)
                number = number * 10 + std::uint64_t(digit - '0');
            // "5, 5", or two lines that each say 5, read as one length; "5, 6" is refused.
            if (value && *value != number) {
                fail(State::invalid, "Content-Length values that differ");
                return;
            }
            value = number;
        }
        // A value of only commas or blanks leaves no number.
        if (!value) {
            fail(State::invalid, "a Content-Length that is not a number");
            return;
        }
        if (*value > limits_.body) {
            fail(State::tooLarge, "a body larger than " + std::to_string(limits_.body) + " bytes");
            return;
        }
        remaining_ = std::size_t(*value);
        if (remaining_ == 0) {
            stage_ = Stage::done;
            state_ = State::complete;
        } else {
            stage_ = Stage::lengthBody;
        }
        return;
    }
    // Neither a length nor a coding: the body runs until finish is called.
    stage_ = Stage::untilClose;
}

void HTTPResponseReader::readChunkSize()
{
    // "1a2b;name=value": the extensions are read past, not used.
    std::string_view line = line_;
    // Blanks around the hexadecimal digits are trimmed: "1A ;ext" gives 26.
    const auto semicolon = line.find(';');
    const std::string_view digits = trimmedOWS(line.substr(0, semicolon));
    if (digits.empty()) {
        fail(State::invalid, "a chunk size that is not a number");
        return;
    }
    std::uint64_t size = 0;
    for (const char c : digits) {
        const int value = chunkHexValue(c);
        if (value < 0) {
            fail(State::invalid, "a chunk size that is not a number");
            return;
        }
        // Above max >> 4, shifting in another digit would lose the top bits, so such a size is
        // refused before it can wrap.
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            fail(State::invalid, "a chunk size past any length");
            return;
        }
        size = size << 4 | std::uint64_t(value);
    }
    // The zero chunk ends the data; the trailers after it get a fresh line count and head size.
    if (size == 0) {
        headerCount_ = 0;
        headBytes_ = 0;
        stage_ = Stage::trailerLines;
        return;
    }
    // body_ holds every chunk read so far, so the total of all chunks stays within the body limit.
    if (size > limits_.body - body_.size()) {
        fail(State::tooLarge, "a body larger than " + std::to_string(limits_.body) + " bytes");
        return;
    }
    remaining_ = std::size_t(size);
    stage_ = Stage::chunkData;
}

} // namespace orvo
