#include "StubBank.h"

#include <QTcpSocket>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace orvo::test
{

namespace
{

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Parses one complete request from the buffer; false while more bytes are needed.
bool parseRequest(const QByteArray& buffer, StubRequest& request)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.front().trimmed().split(' ');
    request.method = first.value(0).toStdString();
    request.path = first.value(1).toStdString();
    request.headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers[lower(lines[i].left(colon).trimmed().toStdString())]
                = lines[i].mid(colon + 1).trimmed().toStdString();
    }
    const std::size_t length
        = std::stoul(request.header("content-length").empty() ? "0" : request.header("content-length"));
    if (std::size_t(buffer.size() - headerEnd - 4) < length)
        return false;
    request.body = buffer.mid(headerEnd + 4, qsizetype(length)).toStdString();
    return true;
}

} // namespace

std::string StubRequest::header(const std::string& name) const
{
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string {} : it->second;
}

std::map<std::string, std::string> StubRequest::formFields() const
{
    std::map<std::string, std::string> fields;
    for (const QByteArray& pair : QByteArray::fromStdString(body).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const std::string name = QByteArray::fromPercentEncoding(pair.left(eq)).toStdString();
        const std::string value = QByteArray::fromPercentEncoding(pair.mid(eq + 1)).toStdString();
        EXPECT_TRUE(fields.emplace(name, value).second) << "field sent twice: " << name;
    }
    return fields;
}

StubBank::StubBank()
{
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the stub bank cannot listen");
    connect(&server_, &QTcpServer::newConnection, this, &StubBank::accept);
}

StubBank::~StubBank() = default;

std::string StubBank::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
}

void StubBank::on(const std::string& path, Handler handler)
{
    handlers_[path] = std::move(handler);
}

void StubBank::accept()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            StubRequest request;
            if (!parseRequest(*buffer, request))
                return;
            buffer->clear();
            requests_.push_back(request);
            const auto handler = handlers_.find(request.path);
            const StubAnswer answer = handler == handlers_.end() ? StubAnswer { 404, "no such method", "text/plain" }
                                                                 : handler->second(request);
            if (answer.hang)
                return;
            const std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status)
                + "\r\nContent-Type: " + answer.contentType
                + "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(QByteArray::fromStdString(head + answer.body));
            socket->disconnectFromHost();
        });
    }
}

struct TestCA::State {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~State()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

TestCA::TestCA()
    : state_(std::make_unique<State>())
{
    state_->key = EVP_RSA_gen(2048);
    state_->certificate = X509_new();
    X509* cert = state_->certificate;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Bank CA"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, state_->key);
    if (!state_->key || X509_sign(cert, state_->key, EVP_sha256()) <= 0)
        throw std::runtime_error("the test CA cannot sign");
}

TestCA::~TestCA() = default;

std::vector<std::uint8_t> TestCA::issue(const std::vector<std::uint8_t>& requestDER, const std::string& serialHex) const
{
    return issue(requestDER, requestDER, serialHex);
}

std::vector<std::uint8_t> TestCA::issue(const std::vector<std::uint8_t>& requestDER,
    const std::vector<std::uint8_t>& keyRequestDER, const std::string& serialHex) const
{
    const auto readRequest = [](const std::vector<std::uint8_t>& der) {
        const unsigned char* cursor = der.data();
        X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, long(der.size()));
        if (!request)
            throw std::runtime_error("the test CA cannot read the request");
        return std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>(request, X509_REQ_free);
    };
    const auto request = readRequest(requestDER);
    const auto keyRequest = readRequest(keyRequestDER);

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->certificate));
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get()));

    // The key's algorithm may be one OpenSSL does not know: copy its parts as they are.
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algorithmIdentifier = nullptr;
    X509_PUBKEY_get0_param(
        &algorithm, &keyBytes, &keyLength, &algorithmIdentifier, X509_REQ_get_X509_PUBKEY(keyRequest.get()));
    const ASN1_OBJECT* parameterObject = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&parameterObject, &parameterType, &parameter, algorithmIdentifier);
    void* parameterCopy = nullptr;
    if (parameterType == V_ASN1_SEQUENCE)
        parameterCopy = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(parameter));
    else if (parameterType == V_ASN1_OBJECT)
        parameterCopy = OBJ_dup(static_cast<const ASN1_OBJECT*>(parameter));
    auto* keyCopy = static_cast<unsigned char*>(OPENSSL_memdup(keyBytes, std::size_t(keyLength)));
    X509_PUBKEY_set0_param(
        X509_get_X509_PUBKEY(cert.get()), OBJ_dup(algorithm), parameterType, parameterCopy, keyCopy, keyLength);

    if (X509_sign(cert.get(), state_->key, EVP_sha256()) <= 0)
        throw std::runtime_error("the test CA cannot sign the certificate");
    const int size = i2d_X509(cert.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

std::vector<std::uint8_t> TestCA::certificateDER() const
{
    const int size = i2d_X509(state_->certificate, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(state_->certificate, &out);
    return der;
}

} // namespace orvo::test
