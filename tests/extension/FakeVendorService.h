// A stand-in for the vendor token service: answers ReadCert, LOGIN and SIGN on the extension's
// socket with real keys, and can be told to stay silent, refuse, leave keys out or answer late.
#pragma once

#include "extension/CommandMessage.h"
#include "extension/ServiceSocket.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <thread>
#include <vector>

namespace tarvik::test
{

class FakeVendorService
{
public:
    enum class Answer {
        normal,
        silent, // never replies
        falseStatus, // status 0
        missingStatus, // a reply without the status key
        missingData, // status 1 without "Certs" / "SIGNATURE"
        late, // the normal reply, held back until the next command arrives
    };

    explicit FakeVendorService(ServiceEndpoint endpoint);
    ~FakeVendorService();

    void setCertificates(Bytes blob);
    // Key identifier (as sent in "KID") to private key.
    void setKey(int keyID, std::shared_ptr<EVP_PKEY> key);
    void setPIN(std::string pin);
    void setAnswer(const std::string& command, Answer answer);
    // A pause before each reply, so that a second command could arrive meanwhile.
    void setReplyDelay(std::chrono::milliseconds delay);

    std::vector<CommandMessage> received() const;
    std::vector<std::string> receivedNames() const;
    // Whether a command ever arrived on a connection while an earlier one awaited its reply.
    bool sawOverlap() const { return overlap_; }
    bool loggedIn() const { return loggedIn_; }

    void stop();

private:
    void acceptLoop();
    void serve(ServiceConnection connection);
    std::optional<Dictionary> answer(const CommandMessage& command, Answer& how);
    Bytes sign(int keyID, int algorithm, const Bytes& data);

    ServiceEndpoint endpoint_;
    std::optional<ServiceListener> listener_;
    std::atomic<bool> running_ { true };
    std::atomic<bool> overlap_ { false };
    std::atomic<bool> loggedIn_ { false };
    mutable std::mutex mutex_;
    Bytes certificates_;
    std::map<int, std::shared_ptr<EVP_PKEY>> keys_;
    std::string pin_ = "12345678";
    std::map<std::string, Answer> answers_;
    std::chrono::milliseconds replyDelay_ { 0 };
    std::vector<CommandMessage> received_;
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
};

} // namespace tarvik::test
