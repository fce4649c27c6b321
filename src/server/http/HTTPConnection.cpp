#include "server/http/HTTPConnection.h"

#include "core/PeerDeadlines.h"
#include "server/http/HTTPExchange.h"
#include "server/http/HTTPMessage.h"

namespace orvo
{

HTTPConnection::HTTPConnection(
    std::unique_ptr<ByteStream> stream, std::chrono::milliseconds idleTimeout, std::size_t requestCap, QObject* parent)
    : QObject(parent)
    , stream_(std::move(stream))
    , requestCap_(requestCap)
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
        if (state_ != State::answering)
            return;
        idle_.start();
        resumeWhenSent();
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
    if (count > 0)
        armHeadDeadline();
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
    // While an answer kept open goes out, what the peer sends next waits in the stream for it.
    if (state_ == State::answering)
        return;
    const QByteArray bytes = stream_->read();
    if (state_ != State::reading || bodyLent_) {
        // Bytes of a next request sent before this one's answer (pipelined): not read, and the
        // answer closes the connection, so that no request is read from a guessed start.
        if (state_ == State::handling && !bytes.isEmpty())
            keepOpen_ = false;
        return;
    }
    idle_.start();
    if (!bytes.isEmpty())
        armHeadDeadline();
    evaluate(bytes.isEmpty() ? reader_.update()
                             : reader_.append(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}

void HTTPConnection::onEndOfStream()
{
    peerEnded_ = true;
    if (state_ == State::handling) {
        keepOpen_ = false;
        emit peerEndedWhileHandling();
    }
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
    // Origin of a whole head is read for them, as the exchange would read it. A head past its cap
    // is read up to its last whole line: an Origin sent before that counts.
    if (!admitted_) {
        std::string_view head = reader_.head();
        if (statusCode == 431 && !reader_.headComplete()) {
            const std::string_view read = reader_.request();
            const auto lastLine = read.rfind("\r\n");
            head = lastLine == std::string_view::npos ? std::string_view() : read.substr(0, lastLine + 2);
        }
        if (!head.empty() && isBrowserShapedHead(head))
            headOrigin_ = parseHTTPRequest(head).header("Origin");
    }
    // Only a request read whole and refused for its rate leaves the connection where the next
    // one begins; after any other refusal, its unread rest would be taken for a request.
    ++requests_;
    keepOpen_ = statusCode == 429 && readWhole_ && mayStayOpen() && !closeAfterRefusal_;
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
        ++requests_;
        keepOpen_ = mayStayOpen();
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

bool HTTPConnection::mayStayOpen() const
{
    return !peerEnded_ && requests_ < maxRequests_ && reader_.headComplete() && reader_.exactlyFramed()
        && requestKeepsConnection(reader_.head());
}

void HTTPConnection::answer(std::string head, std::string body)
{
    if (state_ != State::handling)
        return;
    state_ = State::answering;
    idle_.start();
    if (keepOpen_) {
        const auto idle = std::max(
            std::chrono::duration_cast<std::chrono::seconds>(idle_.intervalAsDuration()), std::chrono::seconds(1));
        keepOpen_ = markConnectionKept(head, idle, maxRequests_ - requests_);
    }
    if (!keepOpen_) {
        stream_->writeAndClose(std::move(head), std::move(body), readWhole_);
        return;
    }
    // Small answers in turn on one connection go out as they are made, not held for a segment.
    if (!std::exchange(lowDelay_, true))
        stream_->setLowDelay();
    stream_->writeParts(std::move(head), std::move(body));
    resumeWhenSent();
}

void HTTPConnection::answer(const QByteArray& bytes)
{
    answer(bytes.toStdString(), std::string());
}

void HTTPConnection::resumeWhenSent()
{
    if (state_ != State::answering || !keepOpen_ || nextPosted_)
        return;
    // The next request is read only once this answer is out: a peer that asks without reading
    // never has more than one answer waiting here.
    if (stream_->unsentBytes() > 0) {
        stream_->pauseReading(true);
        return;
    }
    nextPosted_ = true;
    QMetaObject::invokeMethod(this, &HTTPConnection::readNextRequest, Qt::QueuedConnection);
}

void HTTPConnection::readNextRequest()
{
    nextPosted_ = false;
    if (state_ != State::answering)
        return;
    if (peerEnded_) {
        stream_->closeAfterWriting();
        return;
    }
    reader_ = HTTPRequestReader(requestCap_);
    admission_.reset();
    admitted_ = false;
    trustedAdmission_ = false;
    headOrigin_.reset();
    retryAfter_ = 1;
    readWhole_ = false;
    keepOpen_ = false;
    state_ = State::reading;
    // Between requests the peer may stay idle this long; the next head's deadline starts with
    // its first byte.
    idle_.start();
    stream_->pauseReading(false);
    stream_->receiveInto(this);
    // What arrived meanwhile waits in the stream's own queue; then what the system holds.
    onReadyRead();
    if (state_ == State::reading)
        stream_->readArrived();
}

void HTTPConnection::armHeadDeadline()
{
    if (!admitted_ && !bodyDeadline_.isActive())
        bodyDeadline_.start(peerDeadlineHere(headDeadline));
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
