#include "server/http/HTTPConnection.h"

#include "core/PeerDeadlines.h"
#include "server/http/HTTPExchange.h"

namespace orvo
{

HTTPConnection::HTTPConnection(
    std::unique_ptr<ByteStream> stream, std::chrono::milliseconds idleTimeout, std::size_t requestCap, QObject* parent)
    : QObject(parent)
    , stream_(std::move(stream))
    , reader_(requestCap)
{
    stream_->setParent(nullptr);
    idle_.setSingleShot(true);
    idle_.setInterval(idleTimeout);
    connect(&idle_, &QTimer::timeout, this, &HTTPConnection::abort);
    bodyDeadline_.setSingleShot(true);
    connect(&bodyDeadline_, &QTimer::timeout, this, [this] {
        if (state_ == State::reading)
            abort();
    });
    // Watches the head first; once it is whole, the body's rest (or nothing).
    bodyDeadline_.start(peerDeadlineHere(headDeadline));
    connect(stream_.get(), &ByteStream::readyRead, this, &HTTPConnection::onReadyRead);
    connect(stream_.get(), &ByteStream::endOfStream, this, &HTTPConnection::onEndOfStream);
    connect(stream_.get(), &ByteStream::bytesWritten, this, [this] {
        if (state_ == State::answering)
            idle_.start();
    });
    connect(stream_.get(), &ByteStream::closed, this, &HTTPConnection::onClosed);
    stream_->receiveInto(this);
    idle_.start();
}

std::span<char> HTTPConnection::room(std::size_t wanted)
{
    // A whole head is decided on before more is read: a large body then goes to the transfer
    // thread rather than through this one.
    if (state_ != State::reading || bodyLent_ || (reader_.headComplete() && !admitted_))
        return {};
    return reader_.room(wanted);
}

void HTTPConnection::received(std::size_t count)
{
    reader_.received(count);
    // Finds the head's end as soon as it is in, so that reading stops there until it is decided on.
    if (!reader_.headComplete())
        reader_.update();
}

void HTTPConnection::receivedBulk(std::string buffer)
{
    if (!bodyLent_)
        return;
    bodyLent_ = false;
    reader_.giveBack(std::move(buffer));
    // The body deadline watched it meanwhile; the peer is not idle.
    if (state_ == State::reading)
        idle_.start();
}

void HTTPConnection::onReadyRead()
{
    const QByteArray bytes = stream_->read();
    // One request per connection: what follows it is not read.
    if (state_ != State::reading || bodyLent_)
        return;
    idle_.start();
    evaluate(bytes.isEmpty() ? reader_.update()
                             : reader_.append(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}

void HTTPConnection::onEndOfStream()
{
    if (state_ == State::handling)
        emit peerEndedWhileHandling();
    if (state_ != State::reading)
        return;
    // A peer that half-closed after sending still gets its answer; one that sent nothing is gone.
    if (reader_.empty()) {
        abort();
        return;
    }
    evaluate(reader_.finish());
}

bool HTTPConnection::admit()
{
    if (admitted_ || !reader_.headComplete())
        return true;
    admitted_ = true;
    if (onHead_) {
        admission_ = onHead_(this, reader_.head(), reader_.announcedLength());
        if (!admission_)
            return false;
        trustedAdmission_ = admission_->requester.trusted;
    }
    bodyDeadline_.stop();
    // The rest of the body has a deadline of its own: slow senders do not keep their place.
    if (const std::size_t missing = reader_.missing(); missing > 0) {
        const auto pace = std::chrono::milliseconds(missing * 1000 / std::max<std::size_t>(pace_.bytesPerSecond, 1));
        bodyDeadline_.start(peerDeadlineHere(pace_.grace + pace));
        // A large rest is read into its place by the stream's transfer thread, not this one; the
        // body deadline alone watches it meanwhile.
        std::string buffer = reader_.lendBuffer();
        if (stream_->receiveBulk(buffer, reader_.announcedLength())) {
            bodyLent_ = true;
            idle_.stop();
        } else {
            reader_.giveBack(std::move(buffer));
        }
    }
    return true;
}

void HTTPConnection::refuse(int statusCode)
{
    // A page reads the refusal only with its CORS headers (a body too large among them): the
    // Origin of a whole head is read for them, as the exchange would read it.
    if (!admitted_ && reader_.headComplete() && isBrowserShapedHead(reader_.head()))
        headOrigin_ = parseHTTPRequest(reader_.head()).header("Origin");
    reader_.release();
    stream_->receiveInto(nullptr);
    state_ = State::handling;
    idle_.stop();
    bodyDeadline_.stop();
    admission_.reset();
    if (onRefused_)
        onRefused_(this, statusCode);
    else
        abort();
}

void HTTPConnection::evaluate(HTTPRequestReader::State readerState)
{
    if ((readerState == HTTPRequestReader::State::incomplete || readerState == HTTPRequestReader::State::complete)
        && !admit()) {
        // A request read whole (no body) is closed as soon as its refusal is out: a flood of
        // them does not keep connections open waiting for each peer to close first.
        readWhole_ = readerState == HTTPRequestReader::State::complete;
        refuse(429);
        return;
    }
    switch (readerState) {
    case HTTPRequestReader::State::incomplete:
        return;
    case HTTPRequestReader::State::complete:
        bodyDeadline_.stop();
        stream_->receiveInto(nullptr);
        state_ = State::handling;
        readWhole_ = true;
        // A handler may wait for the user (the PIN dialog); the peer is not idle meanwhile.
        idle_.stop();
        if (onRequest_)
            onRequest_(this, reader_.takeRequest());
        return;
    case HTTPRequestReader::State::tooLarge:
        refuse(413);
        return;
    case HTTPRequestReader::State::invalid:
        refuse(400);
        return;
    case HTTPRequestReader::State::headTooLarge:
        refuse(431);
        return;
    }
}

void HTTPConnection::answer(std::string head, std::string body)
{
    if (state_ != State::handling)
        return;
    state_ = State::answering;
    idle_.start();
    stream_->writeAndClose(std::move(head), std::move(body), readWhole_);
}

void HTTPConnection::answer(const QByteArray& bytes)
{
    if (state_ != State::handling)
        return;
    state_ = State::answering;
    idle_.start();
    stream_->writeAndClose(bytes, readWhole_);
}

void HTTPConnection::abort()
{
    if (state_ == State::closed)
        return;
    idle_.stop();
    bodyDeadline_.stop();
    stream_->abort();
}

void HTTPConnection::onClosed()
{
    if (state_ == State::closed)
        return;
    state_ = State::closed;
    idle_.stop();
    bodyDeadline_.stop();
    admission_.reset();
    emit finished();
    deleteLater();
}

} // namespace orvo

#include "moc_HTTPConnection.cpp"
