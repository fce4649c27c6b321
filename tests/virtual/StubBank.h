// A bank's KMS server on loopback for the tests: records every request it receives and answers
// through handlers.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

struct StubRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& name) const;
    // The urlencoded body's fields, decoded; a field sent twice fails the test.
    std::map<std::string, std::string> formFields() const;
};

// An answer sent in pieces, with no length of the stub's own (a header of the answer may declare
// one): the body again and again, one piece every `every` (no pause: as fast as the client takes
// them), `pieces` times. Then the connection closes, which ends the answer, or stays open, and the
// answer never ends.
struct StubTrickle {
    std::chrono::milliseconds every { 0 };
    int pieces = 1;
    bool thenHang = false;
    bool chunked = false; // each piece an HTTP chunk (Transfer-Encoding: chunked), then the last chunk
};

struct StubAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool hang = false; // never answer (time-outs)
    std::map<std::string, std::string> headers; // further header lines (a redirect's Location)
    std::optional<StubTrickle> trickle;
};

class StubBank : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<StubAnswer(const StubRequest&)>;

    // Listens on 127.0.0.1 at a free port. Requests with no handler get 404.
    StubBank();
    ~StubBank() override;

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    void on(const std::string& path, Handler handler);
    const std::vector<StubRequest>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }

private:
    void accept();

    QTcpServer server_;
    std::map<std::string, Handler> handlers_;
    std::vector<StubRequest> requests_;
};

} // namespace orvo::test
