#include "AsyncSocket.h"

#include "Limits.h"

#include <QEvent>
#include <QtDebug>

#include <cerrno>
#include <chrono>

namespace quill {

class TCustomAsyncSocket::Notifier final : public QSocketNotifier {
public:
    Notifier(sockapi::Handle handle, Type type, TCustomAsyncSocket& socket)
        : QSocketNotifier(handle, type)
        , socket_(socket)
    {
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
            return QSocketNotifier::event(e);
        if (type() == QSocketNotifier::Read)
            socket_.ReadReady();
        else
            socket_.WriteReady();
        return true;
    }

private:
    TCustomAsyncSocket& socket_;
};

TCustomAsyncSocket::AliveGuard::AliveGuard(TCustomAsyncSocket& socket)
    : socket_(&socket)
    , outer_(socket.guards_)
{
    socket.guards_ = this;
}

TCustomAsyncSocket::AliveGuard::~AliveGuard()
{
    if (!socket_)
        return;
    for (AliveGuard** at = &socket_->guards_; *at; at = &(*at)->outer_) {
        if (*at == this) {
            *at = outer_;
            break;
        }
    }
}

TCustomAsyncSocket::TCustomAsyncSocket(QObject* owner)
    : QObject(owner)
{
}

const TCustomAsyncSocket::NameSettings& TCustomAsyncSocket::Names() const
{
    static const NameSettings none;
    return names_ ? *names_ : none;
}

TCustomAsyncSocket::NameSettings& TCustomAsyncSocket::MutableNames()
{
    if (!names_)
        names_ = std::make_unique<NameSettings>();
    return *names_;
}

const std::string& TCustomAsyncSocket::Proto() const
{
    static const std::string tcp = "tcp";
    return tcp;
}

// The notifiers are made the first time they are needed: a socket that
// never holds a handle (most data sockets of idle visitors) costs none.
void TCustomAsyncSocket::WatchRead(bool on)
{
    if (!readNotifier_) {
        if (!on)
            return;
        readNotifier_ = std::make_unique<Notifier>(handle_.get(), QSocketNotifier::Read, *this);
        return;
    }
    if (readNotifier_->socket() != handle_.get())
        readNotifier_->setSocket(handle_.get());
    readNotifier_->setEnabled(on);
}

void TCustomAsyncSocket::WatchWrite(bool on)
{
    writeWatched_ = on;
    if (!writeNotifier_) {
        if (!on)
            return;
        writeNotifier_ = std::make_unique<Notifier>(handle_.get(), QSocketNotifier::Write, *this);
        return;
    }
    if (writeNotifier_->socket() != handle_.get())
        writeNotifier_->setSocket(handle_.get());
    writeNotifier_->setEnabled(on);
}

TCustomAsyncSocket::~TCustomAsyncSocket()
{
    destroying_ = true;
    CloseWithError(0);
    for (AliveGuard* guard = guards_; guard; guard = guard->outer_)
        guard->socket_ = nullptr;
}

std::string TCustomAsyncSocket::Name() const
{
    return objectName().toStdString();
}

template <typename F> bool TCustomAsyncSocket::Guarded(F&& handler)
{
    const AliveGuard self(*this);
    try {
        handler();
    } catch (const std::exception& e) {
        if (!self.Alive())
            return false;
        qWarning("socket %s: event handler failed: %s", Name().c_str(), e.what());
        Abort();
    }
    return self.Alive();
}

// --- Settings ----------------------------------------------------------------

void TCustomAsyncSocket::RequireClosed(const char* what) const
{
    if (handle_.valid())
        throw ESocketException(what, "cannot change a setting while the socket is open");
}

void TCustomAsyncSocket::SetAddr(const std::string& value)
{
    RequireClosed("SetAddr");
    MutableNames().addr = value;
}

void TCustomAsyncSocket::SetPort(const std::string& value)
{
    RequireClosed("SetPort");
    MutableNames().port = value;
}

void TCustomAsyncSocket::SetProto(const std::string& value)
{
    RequireClosed("SetProto");
    if (value != "tcp")
        throw ESocketException("SetProto", "unsupported protocol '" + value + "'");
}

void TCustomAsyncSocket::SetLocalAddr(const std::string& value)
{
    RequireClosed("SetLocalAddr");
    MutableNames().localAddr = value;
}

void TCustomAsyncSocket::SetLocalPort(const std::string& value)
{
    RequireClosed("SetLocalPort");
    MutableNames().localPort = value;
}

void TCustomAsyncSocket::ResetSettings()
{
    names_.reset();
    lingerOnOff_ = loLingerNoSet;
    lingerTimeout_ = 0;
}

// --- Opening -----------------------------------------------------------------

void TCustomAsyncSocket::AttachHandle(UniqueFd fd, TSocketState state)
{
    const sockapi::Handle handle = fd.get();
    tls_.reset();
    tlsWaiting_.clear();
    handle_ = std::move(fd);
    if (names_) {
        names_->boundAddr.clear();
        names_->boundPort.clear();
    }
    ++serial_;
    out_.clear();
    outPos_ = 0;
    dataSentOwed_ = false;
    receiveShut_ = false;
    readingPaused_ = false;
    if (lingerOnOff_ != loLingerNoSet)
        sockapi::SetLinger(handle, lingerOnOff_ == loLingerOn, lingerTimeout_);
    if (state != ssListening && (options_ & soTcpNoDelay) != 0)
        sockapi::SetNoDelay(handle);
    // Urgent bytes stay in the stream: a command sent as urgent data (ABOR)
    // arrives whole, and no byte of an upload goes missing.
    if (state != ssListening)
        sockapi::SetUrgentInline(handle);
    WatchRead(state == ssListening || state == ssConnected);
    WatchWrite(state == ssConnecting);
    ChangeState(state);
}

void TCustomAsyncSocket::Listen()
{
    RequireClosed("Listen");
    AttachHandle(sockapi::OpenListener(Addr(), Port(), limits::ListenBacklog), ssListening);
}

void TCustomAsyncSocket::Connect()
{
    RequireClosed("Connect");
    AttachHandle(sockapi::StartConnect(Addr(), Port(), LocalAddr(), LocalPort()), ssConnecting);
}

sockapi::Handle TCustomAsyncSocket::Accept()
{
    if (state_ != ssListening)
        throw ESocketException("Accept", "socket is not listening");
    int error = 0;
    return sockapi::AcceptConnection(handle_.get(), error).release();
}

void TCustomAsyncSocket::SetHSocket(sockapi::Handle handle)
{
    RequireClosed("SetHSocket");
    if (handle == sockapi::InvalidHandle)
        throw ESocketException("SetHSocket", "invalid handle");
    sockapi::PrepareAccepted(handle);
    AttachHandle(UniqueFd(handle), ssConnected);
}

void TCustomAsyncSocket::ChangeState(TSocketState state)
{
    const TSocketState old = state_;
    state_ = state;
    if (old != state && !destroying_)
        TriggerChangeState(old, state);
}

// --- Input and output ----------------------------------------------------------

void TCustomAsyncSocket::Send(std::string_view data, bool more)
{
    if (state_ != ssConnected)
        throw ESocketException("Send", ENOTCONN);
    if (tls_) {
        if (!tls_->Established()) {
            tlsWaiting_.append(data); // leaves once the handshake is done
        } else {
            const bool idle = AllSent();
            if (idle) {
                out_.clear();
                outPos_ = 0;
            }
            tls_->Write(data);
            if (idle)
                SendRecordsNow();
        }
        data = {};
    } else if (AllSent()) {
        out_.clear();
        outPos_ = 0;
        // Hand the bytes to the system at once when nothing is queued before
        // them, and queue only what it did not take; a failure shows at the
        // next write readiness, not inside Send.
        const sockapi::IoResult r = sockapi::Send(handle_.get(), data.data(), data.size(), more);
        if (r.error == 0) {
            data.remove_prefix(static_cast<std::size_t>(r.count));
            burstBytes_ += static_cast<std::size_t>(r.count);
        }
    }
    out_.append(data);
    // The drained notice is owed to a handler that listens for it, and to
    // bytes the system did not take yet. A conversation whose lines leave at
    // once and that nobody waits on costs no write watch, and no loop turn.
    if (OnDataSent || !AllSent())
        dataSentOwed_ = true;
    if (dataSentOwed_ && !writeWatched_) // already watched while a transfer streams
        UpdateWriteNotifier();
}

long TCustomAsyncSocket::SendFile(std::intptr_t fileFd, std::uint64_t& offset, std::size_t count)
{
    if (state_ != ssConnected || !handle_.valid() || tls_ || !AllSent())
        return -1;
    const sockapi::IoResult r = sockapi::SendFile(handle_.get(), fileFd, offset, count);
    if ((r.error != 0 && r.error != sockapi::WouldBlock) || (r.error == 0 && r.count == 0 && count > 0))
        return -1; // broken, or the file ended before `count`
    burstBytes_ += static_cast<std::size_t>(r.count);
    // As for Send: owed to a handler that listens, and to a file the
    // system did not take whole.
    if (OnDataSent || static_cast<std::size_t>(r.count) < count)
        dataSentOwed_ = true;
    if (dataSentOwed_ && !writeWatched_)
        UpdateWriteNotifier();
    return r.count;
}

int TCustomAsyncSocket::Receive(char* buf, int len)
{
    receiveCalled_ = true;
    if (!handle_.valid() || len <= 0)
        return -1;
    if (tls_) {
        // Records as far as they fill the buffer: a record holds at most
        // 16 KiB, a transfer's block more.
        int total = 0;
        while (total < len) {
            const long n = tls_->Read(buf + total, static_cast<std::size_t>(len - total));
            if (n > 0) {
                total += static_cast<int>(n);
                continue;
            }
            if (n == 0 && !receiveShut_)
                eofSeen_ = true; // reported after this data, by the readiness that called
            else if (n == TlsSession::kFailed)
                readError_ = EPROTO;
            break;
        }
        // A read may have made records of its own (a key update's answer).
        if (RecordsWaiting() && !writeWatched_)
            UpdateWriteNotifier();
        return total > 0 ? total : (eofSeen_ && readError_ == 0 ? 0 : -1);
    }
    const sockapi::IoResult r = sockapi::Receive(handle_.get(), buf, static_cast<std::size_t>(len));
    if (r.error == sockapi::WouldBlock)
        return -1;
    if (r.error != 0) {
        readError_ = r.error;
        return -1;
    }
    if (r.count == 0 && !receiveShut_)
        eofSeen_ = true;
    return static_cast<int>(r.count);
}

void TCustomAsyncSocket::ShutDown(sockapi::ShutdownHow how)
{
    if (!handle_.valid())
        return;
    sockapi::Shutdown(handle_.get(), how);
    if (how != sockapi::ShutdownHow::Send) {
        // Nothing more will be read: stop listening for input, and do not
        // take the end of input that the shutdown causes for a peer close.
        receiveShut_ = true;
        WatchRead(false);
    }
}

void TCustomAsyncSocket::PauseReading(bool paused)
{
    readingPaused_ = paused;
    if (!handle_.valid() || state_ != ssConnected || receiveShut_)
        return;
    // The handshake is the layer's own business and goes on while the
    // owner's reading waits.
    WatchRead(!paused || TlsHandshaking());
    if (!paused && tls_ && tls_->Pending())
        OfferPendingTlsData();
}

void TCustomAsyncSocket::UpdateWriteNotifier()
{
    // Records waiting always need the write readiness; the owner's drained
    // notice waits for the handshake, whose bytes are the layer's own.
    if (handle_.valid())
        WatchWrite(state_ == ssConnecting
            || (state_ == ssConnected && (RecordsWaiting() || (dataSentOwed_ && !TlsHandshaking()))));
}

// --- TLS -------------------------------------------------------------------------

void TCustomAsyncSocket::StartTls(std::shared_ptr<const TlsCredentials> credentials,
    std::shared_ptr<TlsResumption> resumption, bool issueTickets)
{
    if (state_ != ssConnected || !handle_.valid())
        throw ESocketException("StartTls", ENOTCONN);
    if (tls_)
        throw ESocketException("StartTls", "TLS already started");
    tls_ = std::make_unique<TlsSession>(
        std::move(credentials), std::move(resumption), static_cast<int>(handle_.get()), out_, issueTickets);
    // Records wait in our queue rather than unsent in the system's (see the
    // limit): a large transfer is then sent from this side's turns.
    sockapi::LimitUnsent(handle_.get(), limits::TlsUnsentBytes);
    // The client speaks first: its hello makes the next read readiness,
    // even while the owner's reading is paused.
    if (!receiveShut_)
        WatchRead(true);
}

void TCustomAsyncSocket::SendRecordsNow()
{
    if (!RecordsWaiting())
        return;
    const sockapi::IoResult r = sockapi::Send(handle_.get(), out_.data() + outPos_, out_.size() - outPos_);
    if (r.error == 0) {
        outPos_ += static_cast<std::size_t>(r.count);
        burstBytes_ += static_cast<std::size_t>(r.count);
    }
}

void TCustomAsyncSocket::ContinueHandshake()
{
    const quint64 serial = serial_;
    const TlsSession::Progress progress = tls_->Handshake();
    SendRecordsNow();
    if (progress == TlsSession::Progress::Again) {
        UpdateWriteNotifier();
        return;
    }
    if (progress == TlsSession::Progress::Failed) {
        // No close alert: the session never was; the connection just goes.
        if (!Guarded([this] { TriggerTlsReady(EPROTO); }))
            return;
        if (handle_.valid() && serial_ == serial) {
            tls_.reset();
            CloseWithError(EPROTO);
        }
        return;
    }
    WatchRead(!readingPaused_ && !receiveShut_);
    UpdateWriteNotifier();
    // The owner hears first: it may refuse the peer (close or shut the
    // connection) before any byte it queued leaves.
    if (!Guarded([this] { TriggerTlsReady(0); }))
        return;
    if (!handle_.valid() || serial_ != serial || !tls_)
        return;
    // What the owner sent meanwhile leaves now, in records.
    if (!tlsWaiting_.empty()) {
        const std::string waiting = std::move(tlsWaiting_);
        tlsWaiting_.clear();
        try {
            tls_->Write(waiting);
        } catch (const std::exception&) {
            Abort();
            return;
        }
        SendRecordsNow();
        UpdateWriteNotifier();
    }
    // A client may send its first data right behind its last handshake message.
    if (tls_->Pending() && !readingPaused_ && !receiveShut_)
        OfferPendingTlsData();
}

void TCustomAsyncSocket::OfferPendingTlsData()
{
    if (tlsOfferPosted_)
        return;
    tlsOfferPosted_ = true;
    const quint64 serial = serial_;
    // From the loop, never inside the notification that left the data: a
    // deferred call for a socket that is gone, or that holds another
    // connection by now, is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            tlsOfferPosted_ = false;
            if (serial_ == serial && handle_.valid() && tls_ && !readingPaused_ && !receiveShut_)
                ReadReady();
        },
        Qt::QueuedConnection);
}

bool TCustomAsyncSocket::Flush()
{
    while (outPos_ < out_.size()) {
        const sockapi::IoResult r
            = sockapi::Send(handle_.get(), out_.data() + outPos_, out_.size() - outPos_);
        if (r.error == sockapi::WouldBlock)
            return true;
        if (r.error != 0) {
            readError_ = r.error;
            return false;
        }
        outPos_ += static_cast<std::size_t>(r.count);
    }
    return true;
}

void TCustomAsyncSocket::ReadReady()
{
    if (state_ == ssListening) {
        Guarded([this] { TriggerSessionAvailable(0); });
        return;
    }
    if (state_ != ssConnected)
        return;
    if (TlsHandshaking()) {
        ContinueHandshake();
        return;
    }
    eofSeen_ = false;
    readError_ = 0;
    receiveCalled_ = false;
    bool handled = false;
    if (!Guarded([&] { handled = TriggerDataAvailable(0); }))
        return;
    if (!handle_.valid())
        return; // closed by the handler
    if (!handled) {
        char discard[limits::DiscardBlock];
        Receive(discard, sizeof discard);
    }
    if (eofSeen_ || readError_ != 0) {
        // The peer is gone: push out what it may still read, then close.
        const int error = readError_;
        Flush();
        CloseWithError(error);
        return;
    }
    // Bytes the session holds make no readiness of the descriptor.
    if (tls_ && tls_->Pending() && !readingPaused_ && !receiveShut_)
        OfferPendingTlsData();
}

void TCustomAsyncSocket::WriteReady()
{
    if (state_ == ssConnecting) {
        const int error = sockapi::ConnectResult(handle_.get());
        if (error == 0) {
            ChangeState(ssConnected);
            WatchRead(!readingPaused_);
            UpdateWriteNotifier();
            Guarded([this] { TriggerSessionConnected(0); });
            return;
        }
        WatchWrite(false);
        if (Guarded([&] { TriggerSessionConnected(static_cast<quint16>(error)); }))
            CloseWithError(0);
        return;
    }
    if (state_ != ssConnected)
        return;
    readError_ = 0;
    if (!Flush()) {
        CloseWithError(readError_);
        return;
    }
    if (!AllSent()) {
        if (!RecordsWaiting())
            UpdateWriteNotifier(); // the rest waits for the handshake, not for the system
        return;
    }
    if (!dataSentOwed_) {
        UpdateWriteNotifier(); // the layer's own records have gone; nobody waits on them
        return;
    }
    // The queue has drained. When the handler sends again and the system
    // takes it all, the queue has drained once more: tell the handler again
    // within this readiness, up to a byte budget, rather than after a turn of
    // the event loop. The notifier stays as it is meanwhile, so a transfer
    // does not take it out of the loop's watch list and back for every block.
    burstBytes_ = 0;
    const auto burstEnd = std::chrono::steady_clock::now() + limits::BurstTime;
    do {
        dataSentOwed_ = false;
        if (!Guarded([this] { TriggerDataSent(0); }))
            return;
        if (!handle_.valid() || state_ != ssConnected)
            return;
    } while (dataSentOwed_ && AllSent() && burstBytes_ < limits::WriteBurstBytes
        && std::chrono::steady_clock::now() < burstEnd);
    UpdateWriteNotifier();
}

// --- Closing -----------------------------------------------------------------

void TCustomAsyncSocket::Close()
{
    CloseWithError(0);
}

void TCustomAsyncSocket::Abort()
{
    tls_.reset(); // no close alert: the peer sees a reset
    if (handle_.valid())
        sockapi::SetLinger(handle_.get(), true, 0);
    CloseWithError(0);
}

void TCustomAsyncSocket::CloseWithError(int error)
{
    if (!handle_.valid())
        return;
    // Stop watching before the handle is gone (the system may reuse its number).
    if (readNotifier_)
        readNotifier_->setSocket(sockapi::InvalidHandle);
    if (writeNotifier_)
        writeNotifier_->setSocket(sockapi::InvalidHandle);
    writeWatched_ = false;
    if (tls_) {
        // The close alert tells the peer the stream ended here and was not
        // cut: it follows the records already sent, never a record cut short.
        if (state_ == ssConnected && !RecordsWaiting() && tls_->Established()) {
            out_.clear();
            outPos_ = 0;
            tls_->Bye();
            SendRecordsNow();
        }
        tls_.reset();
        tlsWaiting_.clear();
    }
    if (state_ == ssConnected)
        sockapi::Shutdown(handle_.get(), sockapi::ShutdownHow::Send);
    handle_.reset();
    if (names_) {
        names_->boundAddr.clear();
        names_->boundPort.clear();
    }
    out_.clear();
    outPos_ = 0;
    dataSentOwed_ = false;
    ResetSettings();
    ChangeState(ssClosed);
    if (!destroying_)
        Guarded([&] { TriggerSessionClosed(static_cast<quint16>(error)); });
}

// --- Addresses -----------------------------------------------------------------

std::string TCustomAsyncSocket::GetPeerAddr()
{
    std::string addr, port;
    sockapi::PeerAddress(handle_.get(), addr, port);
    return addr;
}

std::string TCustomAsyncSocket::GetPeerPort()
{
    std::string addr, port;
    sockapi::PeerAddress(handle_.get(), addr, port);
    return port;
}

void TCustomAsyncSocket::LookUpLocalAddress(std::string& addr, std::string& port)
{
    // A connected or listening socket keeps its address; a connecting one
    // may still be given another, so it is asked each time.
    const bool settled = state_ == ssConnected || state_ == ssListening;
    if (settled && !Names().boundAddr.empty()) {
        addr = names_->boundAddr;
        port = names_->boundPort;
        return;
    }
    if (!sockapi::LocalAddress(handle_.get(), addr, port))
        throw ESocketException("getsockname", EBADF);
    if (settled) {
        MutableNames().boundAddr = addr;
        MutableNames().boundPort = port;
    }
}

std::string TCustomAsyncSocket::GetXAddr()
{
    std::string addr, port;
    LookUpLocalAddress(addr, port);
    return addr;
}

std::string TCustomAsyncSocket::GetXPort()
{
    std::string addr, port;
    LookUpLocalAddress(addr, port);
    return port;
}

// --- Triggers ------------------------------------------------------------------

bool TCustomAsyncSocket::TriggerDataAvailable(quint16 Error)
{
    if (!OnDataAvailable)
        return false;
    const TSessionEvent handler = OnDataAvailable; // a handler may replace itself
    handler(*this, Error);
    return true;
}

void TCustomAsyncSocket::TriggerSessionAvailable(quint16 Error)
{
    if (OnSessionAvailable) {
        const TSessionEvent handler = OnSessionAvailable; // a handler may replace itself
        handler(*this, Error);
    }
}

void TCustomAsyncSocket::TriggerSessionConnected(quint16 Error)
{
    if (OnSessionConnected) {
        const TSessionEvent handler = OnSessionConnected; // a handler may replace itself
        handler(*this, Error);
    }
}

void TCustomAsyncSocket::TriggerSessionClosed(quint16 Error)
{
    if (OnSessionClosed) {
        const TSessionEvent handler = OnSessionClosed; // a handler may replace itself
        handler(*this, Error);
    }
}

void TCustomAsyncSocket::TriggerDataSent(quint16 Error)
{
    if (OnDataSent) {
        const TSessionEvent handler = OnDataSent; // a handler may replace itself
        handler(*this, Error);
    }
}

void TCustomAsyncSocket::TriggerTlsReady(quint16 Error)
{
    if (OnTlsReady) {
        const TSessionEvent handler = OnTlsReady; // a handler may replace itself
        handler(*this, Error);
    }
}

void TCustomAsyncSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState)
{
    if (OnChangeState)
        OnChangeState(*this, OldState, NewState);
}

} // namespace quill
