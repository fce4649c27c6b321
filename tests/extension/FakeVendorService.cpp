// A stand-in for the vendor token service.
#include "FakeVendorService.h"

#include <deque>
#include <openssl/rsa.h>
#include <stdexcept>

namespace tarvik::test
{
namespace
{

Deadline after(std::chrono::milliseconds span)
{
    return std::chrono::steady_clock::now() + span;
}

// The fallback covers both a missing key and a value that is not an integer. A KID sent as a
// string becomes -1, which matches no key in sign.
std::int64_t numberOr(const Dictionary& dictionary, const std::string& key, std::int64_t fallback)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return fallback;
    const auto* number = std::get_if<std::int64_t>(&found->second);
    return number ? *number : fallback;
}

// Any command other than ReadCert and LOGIN, unknown ones included, gets SIGNStatus as its status
// key.
std::string statusKey(const std::string& command)
{
    if (command == "ReadCert")
        return "CERTStatus";
    if (command == "LOGIN")
        return "LOGINStatus";
    return "SIGNStatus";
}

} // namespace

FakeVendorService::FakeVendorService(ServiceEndpoint endpoint)
    : endpoint_(std::move(endpoint))
{
    std::string why;
    // If listening fails, the constructor throws so the test fails at once. The accept thread
    // starts only after listener_ exists.
    listener_ = ServiceListener::listen(endpoint_, &why);
    if (!listener_)
        throw std::runtime_error("fake vendor service cannot listen: " + why);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeVendorService::~FakeVendorService()
{
    stop();
}

void FakeVendorService::stop()
{
    // Loops notice running_ within their 20 ms polls. The accept thread is joined first so it
    // cannot add connection threads while they are being joined; the listener is released last.
    running_ = false;
    if (acceptThread_.joinable())
        acceptThread_.join();
    for (auto& thread : connectionThreads_)
        thread.join();
    connectionThreads_.clear();
    listener_.reset();
}

void FakeVendorService::setCertificates(Bytes blob)
{
    std::lock_guard lock(mutex_);
    certificates_ = std::move(blob);
}

void FakeVendorService::setKey(int keyID, std::shared_ptr<EVP_PKEY> key)
{
    std::lock_guard lock(mutex_);
    keys_[keyID] = std::move(key);
}

void FakeVendorService::setPIN(std::string pin)
{
    std::lock_guard lock(mutex_);
    pin_ = std::move(pin);
}

void FakeVendorService::setAnswer(const std::string& command, Answer answer)
{
    std::lock_guard lock(mutex_);
    answers_[command] = answer;
}

void FakeVendorService::setReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    replyDelay_ = delay;
}

std::vector<CommandMessage> FakeVendorService::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> FakeVendorService::receivedNames() const
{
    std::vector<std::string> names;
    for (const auto& message : received())
        names.push_back(message.command);
    return names;
}

void FakeVendorService::acceptLoop()
{
    while (running_) {
        // The 20 ms deadline is what lets the loop re-check running_. Only this thread adds to
        // connectionThreads_ until stop has joined it.
        auto connection = listener_->accept(after(std::chrono::milliseconds(20)));
        if (connection)
            connectionThreads_.emplace_back([this, c = std::move(*connection)]() mutable { serve(std::move(c)); });
    }
}

void FakeVendorService::serve(ServiceConnection connection)
{
    std::deque<CommandMessage> pending;
    std::optional<CommandMessage> heldReply;
    while (running_) {
        // A new frame is read only when nothing is queued. A command caught during a reply delay
        // is served next without another read.
        if (pending.empty()) {
            Bytes frame;
            auto result = connection.receiveFrame(frame, after(std::chrono::milliseconds(20)));
            if (result == ServiceConnection::Receive::closed)
                return;
            if (result == ServiceConnection::Receive::timeout)
                continue;
            auto message = decodeMessage(frame);
            // An undecodable frame or a reply sent by the client ends the connection.
            if (!message || message->kind != CommandMessage::Kind::command)
                return;
            pending.push_back(std::move(*message));
        }
        CommandMessage command = std::move(pending.front());
        pending.pop_front();
        // The late reply goes out once the client has moved on to its next command.
        if (heldReply) {
            connection.sendFrame(*encodeMessage(*heldReply), after(std::chrono::seconds(5)));
            heldReply.reset();
        }
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(command);
            delay = replyDelay_;
        }
        // After the delay, a receive with an already-passed deadline checks whether the client
        // sent another command before getting its reply. overlap_ records that, and the command is
        // queued.
        if (delay.count()) {
            std::this_thread::sleep_for(delay);
            Bytes early;
            if (connection.receiveFrame(early, std::chrono::steady_clock::now()) == ServiceConnection::Receive::frame) {
                overlap_ = true;
                if (auto message = decodeMessage(early))
                    pending.push_back(std::move(*message));
            }
        }
        Answer how = Answer::normal;
        auto dictionary = answer(command, how);
        // A silent answer sends nothing, and the loop goes on to the next command.
        if (!dictionary)
            continue;
        CommandMessage reply { CommandMessage::Kind::reply, command.id, {}, std::move(*dictionary) };
        if (how == Answer::late)
            heldReply = std::move(reply);
        else
            connection.sendFrame(*encodeMessage(reply), after(std::chrono::seconds(5)));
    }
}

std::optional<Dictionary> FakeVendorService::answer(const CommandMessage& command, Answer& how)
{
    std::lock_guard lock(mutex_);
    auto configured = answers_.find(command.command);
    // Commands without a configured answer are answered normally, and so are late ones; late only
    // changes when the reply is sent.
    how = configured == answers_.end() ? Answer::normal : configured->second;
    const std::string status = statusKey(command.command);
    switch (how) {
    case Answer::silent:
        return std::nullopt;
    case Answer::falseStatus:
        return Dictionary { { status, std::int64_t(0) } };
    case Answer::missingStatus:
        return Dictionary {};
    case Answer::missingData:
        return Dictionary { { status, std::int64_t(1) } };
    case Answer::normal:
    case Answer::late:
        break;
    }
    if (command.command == "ReadCert")
        return Dictionary { { "CERTStatus", std::int64_t(1) }, { "Certs", certificates_ } };
    if (command.command == "LOGIN") {
        const Bytes* block = readBytes(command.dictionary, "PASSWD");
        bool accepted = block && *block == Bytes(pin_.begin(), pin_.end());
        // loggedIn_ follows the most recent LOGIN, so a wrong PIN logs out again. It is one member
        // shared by every connection.
        loggedIn_ = accepted;
        return Dictionary { { "LOGINStatus", std::int64_t(accepted) } };
    }
    if (command.command == "SIGN") {
        const Bytes* data = readBytes(command.dictionary, "SIGNDATA");
        Bytes signature;
        // A signature requires an earlier accepted LOGIN and a SIGNDATA value; otherwise the empty
        // result becomes SIGNStatus 0. KID selects the key and AID the mechanism.
        if (loggedIn_ && data)
            signature = sign(
                int(numberOr(command.dictionary, "KID", -1)), int(numberOr(command.dictionary, "AID", -1)), *data);
        if (signature.empty())
            return Dictionary { { "SIGNStatus", std::int64_t(0) } };
        return Dictionary { { "SIGNStatus", std::int64_t(1) }, { "SIGNATURE", signature } };
    }
    return Dictionary {};
}

// Mechanism semantics as PKCS#11 defines them: 1 pads the given DigestInfo, 6, 64 and 67 hash the
// message themselves, and 0 on an EC key signs the given digest.
Bytes FakeVendorService::sign(int keyID, int algorithm, const Bytes& data)
{
    // keys_ is read here without taking mutex_; the only caller shown, answer, already holds it.
    auto found = keys_.find(keyID);
    if (found == keys_.end())
        return {};
    EVP_PKEY* key = found->second.get();
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    Bytes signature(std::size_t(EVP_PKEY_get_size(key)));
    std::size_t length = signature.size();
    // Mechanism 1 on RSA pads the given DigestInfo. Mechanism 0 on EC signs the given digest.
    // Mechanism 1 on EC is refused, and mechanism 0 on RSA falls through to the final else and is
    // refused.
    if (algorithm == 1 || (algorithm == 0 && !rsa)) {
        if (algorithm == 1 && !rsa)
            return {};
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
        if (EVP_PKEY_sign_init(context.get()) <= 0
            || (rsa && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
            || EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0)
            return {};
    } else if (rsa && (algorithm == 6 || algorithm == 0x40 || algorithm == 0x43)) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX* keyContext = nullptr;
        // Mechanism 6 hashes with SHA-1, while 0x40 and 0x43 use SHA-256. keyContext belongs to
        // the digest context, so it is not freed on its own.
        if (EVP_DigestSignInit(context.get(), &keyContext, algorithm == 6 ? EVP_sha1() : EVP_sha256(), nullptr, key)
            <= 0)
            return {};
        // For 0x43 the padding is PSS, with a salt as long as the digest, which is 32 bytes for
        // SHA-256.
        if (algorithm == 0x43
            && (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) <= 0
                || EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) <= 0))
            return {};
        if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0)
            return {};
    } else {
        return {};
    }
    signature.resize(length);
    return signature;
}

} // namespace tarvik::test
