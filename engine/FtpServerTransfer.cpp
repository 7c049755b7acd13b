// Transfers: RETR STOR APPE, and the two halves of a data connection that
// carry them. The send path (RETR, LIST, NLST) reads one block, hands it to
// the data socket, and reads the next only once it has been sent; the store
// path writes each block as it arrives. Ends and aborts of a transfer are
// requests posted to the server: a data socket is never closed inside one of
// its own notifications.
#include "FtpReplies.h"
#include "FtpServer.h"
#include "Limits.h"

#include "FileSystem.h"

#include <algorithm>
#include <utility>

namespace quill {

namespace {
std::string ErrorNumber(quint16 error)
{
    return std::to_string(error);
}
} // namespace

void TFtpServer::ForgetStaleStream(TFtpCtrlSocket& Client)
{
    // A transfer still running keeps its stream; its own closed step frees it.
    // A passive connection that came before its command carries no transfer
    // yet, so what the stream holds is left from the last one.
    const bool transferRunning = Client.DataConnected() && !Client.PassiveAccepted;
    if (!transferRunning)
        Client.ReleaseDataStream();
}

std::unique_ptr<TStream> TFtpServer::OpenTransferFile(TFtpCtrlSocket& Client, TFileOpenMode mode)
{
    try {
        return OpenFile(Client.FilePath, mode);
    } catch (const StreamException&) {
        // Security: the stream's message names the local path; the visitor
        // is told its own name for the file.
        if (!VisitorRoot)
            throw;
        throw StreamException((mode == TFileOpenMode::Read ? "Cannot open file " : "Cannot create file ")
            + ShownPath(Client, Client.FilePath));
    }
}

// --- Commands ----------------------------------------------------------------------

void TFtpServer::HandleRETR(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    ForgetStaleStream(Client);
    try {
        Client.FileArg = ToLocalSeparators(PathRules, Params);
        std::string path = ResolveClientPath(Client, Client.FileArg);
        bool Allowed = true;
        Fire(OnValidateGet, Client, path, Allowed);
        if (!Allowed) {
            Answer = reply::kRetrRefused;
            return;
        }
        // Checked before the 150, so a name that leads nowhere opens no data
        // connection; a file the owner serves itself is not on disk.
        const std::optional<FileEntry> found = StatFile(path);
        if (found ? found->directory : !PathVouched(Client, path, false)) {
            Answer = found ? reply::RetrNotAFile(ShownPath(Client, path))
                           : reply::RetrNoSuchFile(ShownPath(Client, path));
            return;
        }
        RequireDataTarget(Client);
        Client.FilePath = path;
        Answer = reply::OpeningDataConnection(Params.str());
        StartDataConnection(Client, DataPath::Send);
    } catch (const DataTargetMissingException&) {
        Answer = reply::kUsePortOrPasv;
    } catch (const std::exception& e) {
        Answer = reply::RetrFailed(e.what());
    }
}

void TFtpServer::HandleSTOR(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    try {
        if (const char* refusal = StoreRefusal(PrepareStore(Client, Params, DataPath::Store))) {
            Answer = refusal;
            return;
        }
        Answer = reply::OpeningDataConnection(Params.str());
    } catch (const std::exception& e) {
        Answer = reply::StorFailed(e.what());
    }
}

void TFtpServer::HandleAPPE(TFtpCtrlSocket& Client, TFtpString&, TFtpString& Params, TFtpString& Answer)
{
    try {
        const StoreStart start = PrepareStore(Client, Params, DataPath::Append);
        if (start == StoreStart::NoDataTarget) {
            Answer = reply::kUsePortOrPasv;
            return;
        }
        if (start != StoreStart::Started) {
            Answer = reply::kAppeRefused;
            return;
        }
        // Appending starts at the end of the file, whatever REST said.
        const std::optional<FileEntry> existing = StatPath(Client.FilePath);
        Client.RestartOffset = existing && !existing->directory ? existing->size : 0;
        Answer = reply::AppendReady(Params.str(), Client.RestartOffset);
    } catch (const std::exception&) {
        Answer = reply::kAppeFailed;
    }
}

const char* TFtpServer::StoreRefusal(StoreStart start)
{
    switch (start) {
    case StoreStart::Refused:
        return reply::kStorRefused;
    case StoreStart::ReplaceRefused:
        return reply::kStorReplaceRefused;
    case StoreStart::OffsetBeyondEnd:
        return reply::kRestBeyondEnd;
    case StoreStart::NoDataTarget:
        return reply::kUsePortOrPasv;
    case StoreStart::Started:
        break;
    }
    return nullptr;
}

TFtpServer::StoreStart TFtpServer::PrepareStore(
    TFtpCtrlSocket& Client, const TFtpString& Params, DataPath path)
{
    Client.FileArg = ToLocalSeparators(PathRules, Params);
    ForgetStaleStream(Client);
    std::string target = ResolveNewName(Client, Client.FileArg, false);
    bool Allowed = true;
    Fire(OnValidatePut, Client, target, Allowed);
    if (!Allowed)
        return StoreStart::Refused;
    if (path == DataPath::Store) {
        const std::optional<FileEntry> existing = StatPath(target);
        const qint64 size = existing && !existing->directory ? existing->size : 0;
        // A restarted upload continues a file: it may start at its end but
        // not past it, or one byte after a huge offset would leave a file of
        // exabytes of holes. The offset is spent either way.
        if (Client.RestartOffset > size) {
            Client.RestartOffset = 0;
            return StoreStart::OffsetBeyondEnd;
        }
        // Writing over bytes already there deletes them: the owner is asked
        // that too. Extending a file (APPE, or REST at its very end) is not.
        if (Client.RestartOffset < size) {
            bool MayDelete = true;
            Fire(OnValidateDele, Client, target, MayDelete);
            if (!MayDelete) {
                Client.RestartOffset = 0;
                return StoreStart::ReplaceRefused;
            }
        }
    }
    // Checked before FilePath changes: a transfer still running may yet
    // open its file by that name.
    if (!Client.Data().TargetGiven())
        return StoreStart::NoDataTarget;
    Client.FilePath = target;
    StartDataConnection(Client, path);
    return StoreStart::Started;
}

// --- Send path ---------------------------------------------------------------------

void TFtpServer::SendConnected(TFtpCtrlSocket& Client, quint16 Error)
{
    if (!DataStepAllowed(Client, Client.Data().ConnectedStep(), "connected step"))
        return;
    try {
        Fire(OnRetrSessionConnected, Client, Client.DataSocket(), Error);
        if (Error != 0)
            throw std::runtime_error("Client data socket connection error: " + ErrorNumber(Error));
        StartDataTls(Client); // under PROT P; the blocks wait for the handshake
        if (!Client.DataStreamOpened && !Client.FilePath.empty() && !Client.DataStream) {
            std::unique_ptr<TStream> file = OpenTransferFile(Client, TFileOpenMode::Read);
            if (Client.RestartOffset > 0)
                file->Seek(Client.RestartOffset);
            Client.AdoptDataStream(std::move(file));
        }
    } catch (const std::exception& e) {
        AbortTransfer(Client, e.what());
        return;
    }
    SendNextBlock(Client);
}

void TFtpServer::SendNextBlock(TFtpCtrlSocket& Client)
{
    try {
        // A file sent encrypted goes in blocks of at least BulkBlockBytes:
        // fewer reads of the file and sends of its records per byte. A
        // listing (no file path) keeps the block size: its slices of work
        // stay short for the other visitors.
        const bool bulk = Client.DataSocket().TlsStarted() && !Client.FilePath.empty();
        std::vector<char>& block = Client.TransferBlock(
            bulk ? std::max(TransferBlockSize, limits::BulkBlockBytes) : TransferBlockSize);
        // A stream that already knows it is at its end is not read again.
        const qint64 count = Client.DataStream && !Client.DataStream->AtEnd()
            ? Client.DataStream->Read(block.data(), static_cast<qint64>(block.size()))
            : 0;
        if (count > 0) {
            Client.DataSocket().Send(std::string_view(block.data(), static_cast<std::size_t>(count)));
            // The last block, and the system took it whole: the transfer can
            // end as soon as the loop comes round, not a write readiness later.
            if (Client.DataStream->AtEnd() && Client.DataSocket().AllSent())
                PostLastBlockSent(Client);
        } else if (Client.DataSocket().TlsStarted() && !Client.DataSocket().TlsEstablished()) {
            // Nothing (more) to send before the handshake is done: an empty
            // send asks for the drained notice, which waits for the
            // handshake, so the connection ends with a TLS close and not in
            // the middle of the handshake.
            Client.DataSocket().Send({});
        } else if (Client.DataStream && Client.DataStream->MoreToCome()) {
            // Nothing ready yet (a listing looking through a large folder):
            // read again on a later turn, other visitors served meanwhile.
            PostSendMore(Client);
        } else {
            EndSend(Client, true);
        }
    } catch (const std::exception& e) {
        AbortTransfer(Client, e.what());
    }
}

void TFtpServer::SendDataSent(TFtpCtrlSocket& Client, quint16 Error)
{
    if (Client.TransferAborted)
        return;
    NoteDataMoved(Client);
    if (ReportBlockSent(Client, Error))
        SendNextBlock(Client);
}

bool TFtpServer::ReportBlockSent(TFtpCtrlSocket& Client, quint16 Error)
{
    try {
        Fire(OnRetrDataSent, Client, Client.DataSocket(), Error);
        if (Error != 0)
            throw std::runtime_error("Send: error #" + ErrorNumber(Error));
    } catch (const std::exception& e) {
        // The closed step that follows the abort gives the one closing
        // reply; a second one here would leave the visitor a reply behind.
        AbortTransfer(Client, e.what());
        return false;
    }
    return true;
}

// What the write readiness after the last block would have done, a turn
// sooner: the owner hears the block went, and the connection closes, here
// outside any notification of the data socket.
void TFtpServer::LastBlockSent(TFtpCtrlSocket& Client)
{
    if (Client.TransferAborted || Client.Data().Current() != DataState::Transferring
        || !Client.DataConnected())
        return;
    if (!ReportBlockSent(Client, 0))
        return;
    EndSend(Client, false);
}

void TFtpServer::SendMore(TFtpCtrlSocket& Client)
{
    if (Client.TransferAborted || Client.Data().Current() != DataState::Transferring
        || !Client.DataConnected())
        return;
    SendNextBlock(Client);
}

void TFtpServer::EndSend(TFtpCtrlSocket& Client, bool inNotification)
{
    if (!Client.Data().EndRequested())
        return;
    if (inNotification)
        PostRequest(Request::CloseData, Client.DataSocket()); // never closed inside its own notification
    else
        Client.DataSocket().Close();
}

void TFtpServer::SendClosed(TFtpCtrlSocket& Client, quint16 Error)
{
    DataConnectionReset(Client);
    Client.ReleaseTransferBlock();
    if (Client.DataStreamOpened)
        Client.ReleaseDataStream();
    // A connection that ends before the last block was sent is no complete
    // transfer, even when the visitor closed it politely.
    if (!Client.TransferAborted && Error == 0 && !Client.EndOfData)
        Client.Data().RecordAbort("Data connection closed before the end of the data");
    if (std::exchange(Client.DataTlsRefused, false))
        ReplyToClient(Client, reply::kDataTlsNotResumed);
    // RFC 959: a transfer the visitor aborted is answered 426, before ABOR's own reply.
    else if (Client.Data().AbortedByVisitor)
        ReplyToClient(Client, reply::TransferAborted(Client.TransferStatus));
    else if (Client.TransferAborted)
        ReplyToClient(Client, reply::RetrFailed(Client.TransferStatus));
    else if (Error != 0)
        ReplyToClient(Client, reply::RetrFailed("Error #" + ErrorNumber(Error)));
    else
        ReplyToClient(Client, reply::kFileSent);
    Fire(OnRetrSessionClosed, Client, Client.DataSocket(), Error);
    Client.ReleaseOwnerStream();
}

// --- Store path --------------------------------------------------------------------

void TFtpServer::StoreConnected(TFtpCtrlSocket& Client, quint16 Error)
{
    if (!DataStepAllowed(Client, Client.Data().ConnectedStep(), "connected step"))
        return;
    try {
        Fire(OnStorSessionConnected, Client, Client.DataSocket(), Error);
        if (Error == 0)
            StartDataTls(Client); // under PROT P; nothing is read before the handshake ends
    } catch (const std::exception& e) {
        AbortTransfer(Client, e.what());
        return;
    }
    // A store connection that could not be made is answered as a failure
    // when it closes, never as a received file.
    if (Error != 0)
        Client.Data().RecordAbort("Client data socket connection error: " + ErrorNumber(Error));
}

void TFtpServer::OpenStoreFile(TFtpCtrlSocket& Client, DataPath path)
{
    const std::optional<FileEntry> existing = StatPath(Client.FilePath);
    const bool fileExists = existing && !existing->directory;
    // APPE keeps an existing file; a restarted STOR keeps the bytes before
    // its offset; a plain STOR starts the file afresh.
    const bool keep = fileExists && (path == DataPath::Append || Client.RestartOffset > 0);
    std::unique_ptr<TStream> file
        = OpenTransferFile(Client, keep ? TFileOpenMode::Update : TFileOpenMode::Create);
    if (Client.RestartOffset > 0)
        file->Seek(Client.RestartOffset);
    Client.AdoptDataStream(std::move(file));
}

void TFtpServer::StoreReceive(TFtpCtrlSocket& Client, DataPath path, quint16 Error)
{
    // A block that fills the buffer suggests more is waiting: take it in the
    // same readiness, up to a budget, instead of a turn of the loop per block.
    // An upload reads in blocks of at least BulkBlockBytes: the system
    // usually holds far more than a small block, and each read and each
    // write is a system call.
    std::vector<char>& block = Client.TransferBlock(std::max(TransferBlockSize, limits::BulkBlockBytes));
    TAsyncSocket& data = Client.DataSocket();
    const quint64 serial = data.ConnectionSerial();
    std::size_t taken = 0;
    for (;;) {
        const int count = data.Receive(block.data(), static_cast<int>(block.size()));
        if (count <= 0 || Client.TransferAborted)
            break; // after an abort, what still arrives is read and dropped
        try {
            Fire(OnStorDataAvailable, Client, data, block.data(), count, Error);
            if (!Client.DataStreamOpened && !Client.FilePath.empty() && !Client.DataStream)
                OpenStoreFile(Client, path);
            if (Client.DataStream)
                Client.DataStream->Write(block.data(), count);
        } catch (const std::exception& e) {
            AbortTransfer(Client, e.what());
            return;
        }
        taken += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < block.size() || taken >= limits::ReadBurstBytes
            || data.ConnectionSerial() != serial || data.State() != ssConnected)
            break;
    }
    // The stalled-transfer clock hears once per readiness, not per block.
    if (taken > 0)
        NoteDataMoved(Client);
}

void TFtpServer::StoreClosed(TFtpCtrlSocket& Client, DataPath path, quint16 Error)
{
    DataConnectionReset(Client);
    Client.ReleaseTransferBlock();
    if (!Client.TransferAborted && Error == 0 && !Client.FilePath.empty()) {
        try {
            // An upload of no bytes still leaves its file (created, or for
            // STOR truncated); a restarted STOR ends where its data ended.
            if (!Client.DataStreamOpened && !Client.DataStream)
                OpenStoreFile(Client, path);
            if (Client.DataStreamOpened && path == DataPath::Store)
                Client.DataStream->Truncate(Client.DataStream->Position());
        } catch (const std::exception& e) {
            Client.Data().RecordAbort(e.what());
        }
    }
    if (Client.DataStreamOpened)
        Client.ReleaseDataStream();
    Fire(OnStorSessionClosed, Client, Client.DataSocket(), Error);
    if (std::exchange(Client.DataTlsRefused, false))
        ReplyToClient(Client, reply::kDataTlsNotResumed);
    else if (Client.TransferAborted)
        ReplyToClient(Client, reply::TransferAborted(Client.TransferStatus));
    else if (Error != 0)
        ReplyToClient(Client, reply::UploadFailed(Error));
    else
        ReplyToClient(Client, reply::kFileReceived);
    Client.ReleaseOwnerStream();
}

} // namespace quill
