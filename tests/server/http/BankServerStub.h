// A bank server on loopback for the certificate-issuance tests: answers each path from a script,
// keeps every request it got, and issues certificates for requests from a test CA.
#pragma once

#include "support/TempDir.h"

#include <QTcpServer>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test
{

class BankServerStub
{
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    using Route = std::function<Reply(const nlohmann::json& body)>;

    BankServerStub();
    ~BankServerStub();

    // "http://127.0.0.1:<port>"
    std::string address() const;
    void answer(const std::string& path, Route route) { routes_[path] = std::move(route); }
    void answer(const std::string& path, int status, std::string body)
    {
        routes_[path] = [status, body](const nlohmann::json&) { return Reply { status, body }; };
    }

    // A certificate for a PKCS#10 request (Base64 DER), signed by the test CA; Base64 DER.
    std::string issue(const std::string& csrBase64);

    // Path and JSON body of each request, in order of arrival.
    std::vector<std::pair<std::string, nlohmann::json>> received;

private:
    void serve(QTcpSocket* socket, QByteArray& buffer);

    QTcpServer server_;
    std::map<std::string, Route> routes_;
    TempDir folder_ { "orvo-stub-bank" };
    int serial_ = 0x4200;
};

} // namespace orvo::test
