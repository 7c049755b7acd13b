#include "FtpCtrlSocket.h"

#include "Limits.h"

#include <algorithm>

namespace quill {

TFtpCtrlSocket::TFtpCtrlSocket(QObject* owner)
    : TCustomAsyncSocket(owner)
{
    // Commands and replies are a conversation: a reply must not wait for the
    // acknowledgement of the one before it.
    SetComponentOptions(ComponentOptions() | soTcpNoDelay);
}

// The data socket goes before the stream it may be feeding; neither raises
// an event now, and an open file is closed with its connection.
TFtpCtrlSocket::~TFtpCtrlSocket()
{
    DestroySocket();
    openedStream_.reset();
    ownerStream_.reset();
}

TAsyncSocket& TFtpCtrlSocket::DataSocket()
{
    if (!HasSocket())
        Socket().setObjectName(
            QStringLiteral("DataSocket") + (Number > 0 ? QString::number(Number) : QString()));
    return Socket();
}

const TFtpCtrlSocket::Occasional& TFtpCtrlSocket::Rare() const
{
    static const Occasional defaults;
    return rare_ ? *rare_ : defaults;
}

TFtpCtrlSocket::Occasional& TFtpCtrlSocket::MutableRare()
{
    if (!rare_)
        rare_ = std::make_unique<Occasional>();
    return *rare_;
}

std::string TFtpCtrlSocket::Name() const
{
    return Number > 0 ? "ClientSocket" + std::to_string(Number) : TCustomAsyncSocket::Name();
}

bool TFtpCtrlSocket::DataConnected() const
{
    return SocketIfMade() && SocketIfMade()->State() == ssConnected;
}

void TFtpCtrlSocket::SetRcvSize(int size)
{
    if (lines_.Length() != 0)
        throw EFtpCtrlSocketException("Data in buffer, can't change size");
    lines_.SetSize(size);
}

void TFtpCtrlSocket::SendGreeting()
{
    FtpState = ftpcWaitingUserCode;
    SendLine(Banner);
    // Sent once: every visitor would otherwise keep its own copy.
    std::string().swap(Banner);
}

void TFtpCtrlSocket::SendLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    Send(line);
}

void TFtpCtrlSocket::SetHSocket(sockapi::Handle handle)
{
    heldForReplies_ = false;
    TCustomAsyncSocket::SetHSocket(handle);
    SavedPeerAddr = TCustomAsyncSocket::GetPeerAddr();
}

void TFtpCtrlSocket::TriggerSessionConnected(quint16 Error)
{
    SavedPeerAddr = TCustomAsyncSocket::GetPeerAddr();
    TCustomAsyncSocket::TriggerSessionConnected(Error);
}

void TFtpCtrlSocket::ChangeDir(const std::string& name)
{
    std::string next = quill::ChangeDir(PathRules, CurrentDir, name, AcceptUNC);
    if (Confined && next != CurrentDir) {
        // Security: a confined visitor's folder is kept without "." and ".."
        // and must lie inside the confinement folder.
        next = CollapseDots(PathRules, next);
        if (!IsWithinFolder(PathRules, ConfineDir, next))
            throw FtpPathException("Permission denied");
    }
    CurrentDir = std::move(next);
}

std::vector<char>& TFtpCtrlSocket::TransferBlock(int size)
{
    const std::size_t wanted = static_cast<std::size_t>(std::max(size, 1));
    if (transferBlock_.size() != wanted)
        transferBlock_.resize(wanted);
    return transferBlock_;
}

void TFtpCtrlSocket::AdoptDataStream(std::unique_ptr<TStream> stream)
{
    openedStream_ = std::move(stream);
    DataStream = openedStream_.get();
    DataStreamOpened = DataStream != nullptr;
}

void TFtpCtrlSocket::ReleaseDataStream()
{
    openedStream_.reset();
    DataStream = nullptr;
    DataStreamOpened = false;
}

void TFtpCtrlSocket::AdoptOwnerStream(std::unique_ptr<TStream> stream)
{
    if (DataStreamOpened)
        ReleaseDataStream();
    ReleaseOwnerStream();
    ownerStream_ = std::move(stream);
    DataStream = ownerStream_.get();
}

void TFtpCtrlSocket::ReleaseOwnerStream()
{
    if (!ownerStream_)
        return;
    if (DataStream == ownerStream_.get())
        DataStream = nullptr;
    ownerStream_.reset();
}

bool TFtpCtrlSocket::TriggerDataAvailable(quint16)
{
    const int count = Receive(lines_.FreeSpace(), lines_.FreeLength());
    if (count <= 0)
        return true;
    // Lines already received are not acted on once the connection is closed.
    // Security: nor are those that came in clear behind the command that
    // started TLS (RFC 4217): a man in the middle may have added them.
    const bool wasTls = TlsStarted();
    lines_.Commit(count, [this, wasTls](std::string_view line) {
        TriggerCommand(line);
        return State() == ssConnected && TlsStarted() == wasTls;
    });
    if (TlsStarted() != wasTls)
        lines_.Clear();
    // Security: a visitor who sends commands and never reads the replies
    // would have them pile up here without end. Its commands wait with the
    // system instead, until the replies have left.
    if (State() == ssConnected && QueuedBytes() > limits::ReplyBacklogBytes) {
        heldForReplies_ = true;
        PauseReading(true);
    }
    return true;
}

void TFtpCtrlSocket::TriggerDataSent(quint16 Error)
{
    if (heldForReplies_) {
        heldForReplies_ = false;
        PauseReading(false);
    }
    TCustomAsyncSocket::TriggerDataSent(Error);
}

void TFtpCtrlSocket::TriggerCommand(std::string_view line)
{
    if (OnCommand)
        OnCommand(*this, line);
}

} // namespace quill
