// Collects the bytes of one request until its head and the body its Content-Length announces are
// complete, however the peer splits its writes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvo
{

class HTTPRequestReader
{
public:
    // Largest request accepted, head and body together; larger ones are answered 413.
    static constexpr std::size_t defaultCap = 16 * 1024 * 1024;
    // Largest head (request line and headers) accepted; a longer one is answered 431.
    static constexpr std::size_t headCap = 64 * 1024;

    enum class State {
        incomplete, // wait for more bytes
        complete, // request() holds the whole request
        tooLarge, // over the cap: answer 413 and close
        invalid, // a Content-Length that is not one decimal number: answer 400 and close
        headTooLarge, // no end of the head within headCap: answer 431 and close
    };

    explicit HTTPRequestReader(std::size_t cap = defaultCap)
        : cap_(cap)
    {
    }

    // Adds bytes that arrived and tells where the request stands. Bytes after a complete request
    // are not kept (see exactlyFramed()).
    State append(std::string_view bytes);
    // The same without a copy: room() gives space at the end of the request for up to `wanted`
    // bytes (less near the cap, none once the request is settled), received() tells how many
    // were written there, update() where the request stands then.
    std::span<char> room(std::size_t wanted);
    void received(std::size_t count);
    State update();
    // The peer ended its stream: what arrived so far is the request (a client that half-closes
    // after sending is still answered), unless nothing arrived at all.
    State finish();

    State state() const { return state_; }
    // The request's bytes: the head and exactly Content-Length bytes of body (all bytes that came
    // with the head when there is no Content-Length).
    const std::string& request() const { return buffer_; }
    // The whole request, handed over; the reader is empty after.
    std::string takeRequest() { return std::exchange(buffer_, {}); }
    // Gives the buffer's memory back once the request is refused.
    void release() { std::string().swap(buffer_); }
    bool empty() const { return buffer_.empty(); }
    // Once the head is whole: the head, and the request's whole length it announces (what the
    // connection will hold once the body is in).
    bool headComplete() const { return headEnd_ != std::string::npos; }
    std::string_view head() const { return std::string_view(buffer_).substr(0, headComplete() ? headEnd_ : 0); }
    std::size_t announcedLength() const { return expectedLength_; }
    // The request's buffer, lent while another thread fills in its body (with its capacity
    // reserved for the whole request), and given back with what arrived.
    std::string lendBuffer() { return std::exchange(buffer_, {}); }
    void giveBack(std::string buffer) { buffer_ = std::move(buffer); }
    // Once complete: the request ended where its head said, and nothing came after it. Otherwise
    // (bytes of a body without a Content-Length, or of a next request sent before this one's
    // answer) where the next request would begin is a guess, and the connection carries no other.
    bool exactlyFramed() const { return !unframedBody_ && !surplus_; }
    // Bytes of the body still to come.
    std::size_t missing() const { return expectedLength_ - std::min(expectedLength_, buffer_.size()); }

private:
    State evaluate();

    std::size_t cap_;
    std::string buffer_;
    std::size_t headEnd_ = std::string::npos; // index after the first "\r\n\r\n"
    std::size_t searched_ = 0; // bytes known to hold no head terminator that ends inside them
    std::size_t roomAt_ = std::string::npos; // where the last room() began
    std::size_t expectedLength_ = 0; // head and announced body
    State state_ = State::incomplete;
    bool unframedBody_ = false;
    bool surplus_ = false;
};

} // namespace orvo
