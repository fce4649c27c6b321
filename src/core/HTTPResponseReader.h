// Reads one HTTP/1.1 response as its bytes arrive, holding no more of it than its bounds allow: a
// head of bounded size and header count, and a body (by Content-Length, chunked or up to the end
// of the stream) that is refused the moment it would pass its cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo
{

class HTTPResponseReader
{
public:
    struct Limits {
        std::size_t body = 1024 * 1024; // largest body kept
        std::size_t line = 8 * 1024; // longest line: the status line, a header, a chunk's size
        std::size_t head = 64 * 1024; // a head (or the trailers) whole
        std::size_t headers = 100; // header lines of a head (or of the trailers)
        std::size_t interim = 8; // 1xx answers skipped before the final one
    };

    enum class State {
        incomplete, // wait for more bytes
        complete, // status(), headers() and body() hold the answer
        tooLarge, // the body would pass Limits::body
        invalid, // not an HTTP/1.x answer that can be read safely: failure() says why
    };

    HTTPResponseReader();
    explicit HTTPResponseReader(Limits limits);

    // Takes the bytes that arrived and tells where the answer stands. Once the state is no longer
    // `incomplete`, bytes are ignored: a connection carries one answer.
    State append(std::string_view bytes);
    // The peer ended its stream: this ends an answer whose body runs to the end; any other answer
    // not yet complete was cut short.
    State finish();

    State state() const { return state_; }
    int status() const { return status_; }
    // The final answer's header lines as they came (names as sent), trailers not included.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The value of a header, its name in any letter case; several lines of it joined by ", ".
    std::optional<std::string> header(std::string_view name) const;
    // The body of a complete answer (or the part read so far); empty once the answer is refused.
    const std::string& body() const { return body_; }
    const std::string& failure() const { return failure_; }

private:
    enum class Stage {
        statusLine,
        headerLines,
        lengthBody,
        chunkSize,
        chunkData,
        chunkEnd,
        trailerLines,
        untilClose,
        done,
    };

    // Takes bytes up to the end of a line (without its CR LF) into line_; false while the line is
    // not complete. Fails the reader on a line past its bound.
    bool takeLine(std::string_view& bytes);
    void readStatusLine();
    void readHeaderLine(bool trailer);
    void startBody();
    void readChunkSize();
    void fail(State state, std::string why);

    Limits limits_;
    State state_ = State::incomplete;
    Stage stage_ = Stage::statusLine;
    std::string line_;
    bool lineEnded_ = false;
    std::size_t headBytes_ = 0;
    std::size_t headerCount_ = 0;
    std::size_t interim_ = 0;
    std::size_t remaining_ = 0; // of the body by length, or of the current chunk
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::string failure_;
};

} // namespace orvo
