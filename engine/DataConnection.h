// The life of one visitor's data connection: which way the next transfer's
// connection is made, how far it has come, and how the last transfer ended.
// The engine moves it through the named operations below; each answers
// false, changing nothing, when asked for a step its state does not allow.
// The flags the owner reads (PassiveRequested, EndOfData, ...) follow the
// state; only this class writes them.
//
//            PORT                      PASV (from idle, port given, closed,
//   idle ----------> port given        |    listening or accepted early)
//    |                   |             v
//    +-------------------+-------> passive listening --visitor connects--> passive accepted early
//    |     (PASV)                      |                                          |
//    |                                 | transfer command                         | transfer command
//    |                                 v                                          | (connected step
//    |                           passive waiting --visitor connects--+            |  at once)
//    |                                            (connected step)   v            v
//    +--transfer command (active)--> connecting --connected step--> transferring <+
//                                                                    |
//                                      the send read its last block: | the one end
//                                      close requested once          v
//                                                                  ending
//                                                                    |
//   transferring or ending --closed step (end, abort, ABOR, PASV,    v
//                            peer close, a send's set-up)--------> closed
//
// A transfer that waits (connecting, passive waiting) also goes to closed
// when its socket is closed first; a passive port (or its early connection)
// closed with no transfer on it (a failed PASV, ABOR) leaves closed too.
// Closed behaves as idle for the next command and keeps the last transfer's
// outcome until the next transfer starts. PORT while passive records the
// address but leaves the state alone: the next transfer still waits on the
// passive port.
#pragma once

#include "AsyncSocket.h"

#include <memory>
#include <string>

namespace quill {

// A flag anyone may read and only `Writer` sets.
template <typename Writer> class ReadOnlyFlag {
public:
    operator bool() const { return value_; }

private:
    friend Writer;
    ReadOnlyFlag& operator=(bool value)
    {
        value_ = value;
        return *this;
    }
    bool value_ = false;
};

// Where a visitor's data connection stands (see the diagram above).
enum class DataState : quint8 {
    Idle, // no data connection yet
    PortGiven, // PORT recorded: the next transfer connects actively
    PassiveListening, // PASV: the passive port waits for the visitor
    PassiveWaiting, // a transfer command waits for the visitor's passive connection
    PassiveAccepted, // the visitor connected before any transfer command
    Connecting, // an active transfer's connection is being made
    Transferring, // the connected step ran: data flows
    Ending, // the send path read the end and asked once for the close
    Closed, // the last data connection closed (its closed step ran)
};

class DataLink {
public:
    DataLink() = default;
    ~DataLink();
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    DataState Current() const { return state_; }
    static const char* StateName(DataState state);

    // --- The socket, made when first asked for: an idle session has none.
    bool HasSocket() const { return socket_ != nullptr; }
    TAsyncSocket& Socket();
    const TAsyncSocket* SocketIfMade() const { return socket_.get(); }
    // Destroys the socket now (no closed step runs: the socket is being destroyed).
    void DestroySocket() { socket_.reset(); }

    // --- Transitions
    // PORT accepted. While passive nothing changes.
    bool PortAccepted();
    // PASV opened a new passive port. The socket was closed first, so a
    // transfer that was running or waiting has had its closed step.
    bool PassiveOpened();
    // The passive port, or the connection accepted early on it, was closed
    // with no transfer on it (a failed PASV, ABOR): nothing passive is left.
    void PassivePortLost();
    // A transfer command starts on the passive port: it waits for the
    // visitor's connection, or (accepted early) has it already.
    bool PassiveTransferStarts();
    // A transfer command started its active connection (from idle, port
    // given or closed: a transfer still running refuses the new settings).
    bool ActiveTransferStarts();
    // The visitor's passive connection was taken. Whether the connected
    // step runs now: true when a transfer command was waiting for it.
    bool PassiveConnected(bool& runConnectedStep);
    // The connected step runs (active or passive, with or without error).
    bool ConnectedStep();
    // The one end of a send: true for the first caller only, while
    // transferring; every later or stray caller gets false.
    bool EndRequested();
    // The closed step runs: the connection (or the wait for it) is over.
    bool ClosedStep();

    // --- Outcome of the last transfer
    // Records why the transfer is being aborted (the first reason and any
    // later one: the last one given is the one reported).
    void RecordAbort(const std::string& reason);

    // Read-only views of the state, kept in step by every transition.
    ReadOnlyFlag<DataLink> PassiveRequested; // passive: the next transfer waits on the passive port
    ReadOnlyFlag<DataLink> PassivePending; // a transfer command waits for the passive connection
    ReadOnlyFlag<DataLink> PassiveAccepted; // the passive connection came before the transfer command
    ReadOnlyFlag<DataLink> EndOfData; // the send reached its end and asked once for the close
    ReadOnlyFlag<DataLink> TransferAborted; // the last transfer is being, or was, aborted
    std::string TransferStatus; // "Transfer Ok", or why the transfer was aborted

private:
    void Enter(DataState state);
    void NewOutcome();

    std::unique_ptr<TAsyncSocket> socket_;
    DataState state_ = DataState::Idle;
};

} // namespace quill
