// The life of one visitor's data connection: which way the next transfer's
// connection is made, how far it has come, and how the last transfer ended.
// The engine moves it through the named operations below; each answers
// false, changing nothing, when asked for a step its state does not allow.
// The flags the owner reads (PassiveRequested, EndOfData, ...) follow the
// state; only this class writes them.
//
//                  PORT (a passive port is given up first)
//   idle, closed ---------------------------------> port given
//       |                                             |     |
//       | PASV (also from listening or                |     | transfer command
//       |  accepted early: a new port)        PASV    |     v
//       v                                             |   connecting
//   passive listening <-------------------------------+     |
//       |         |                                         | connected step
//       |         | visitor connects                        v
//       |         v                                   transferring <-------------+
//       |     passive accepted early --transfer command (connected step at once)-+
//       |                                                   ^
//       | transfer command                                  |
//       v                                                   |
//   passive waiting --visitor connects (connected step)-----+
//
//   transferring --the send read its last block: close requested once--> ending
//   transferring or ending --closed step (end, abort, ABOR, PASV, peer close,
//       a send's set-up)--> closed, or port given when a PORT came meanwhile
//
// Every transfer uses up its PORT or PASV: from idle or closed a transfer
// command has nothing to connect to and is refused (425) before anything
// changes. The latest of PORT and PASV wins: PASV closes whatever ran or
// waited on the data socket; PORT gives up a passive port (ending a
// transfer that waited on it). A PORT while a transfer connects or runs is
// kept for the next transfer: that transfer's closed step leads to port
// given instead of closed.
//
// A transfer that waits (connecting, passive waiting) also goes to closed
// when its socket is closed first; a passive port (or its early connection)
// closed with no transfer on it (a failed PASV, PORT, ABOR) leaves closed
// too. Closed keeps the last transfer's outcome until the next transfer
// starts.
#pragma once

#include "AsyncSocket.h"

#include <memory>
#include <stdexcept>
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

// A transfer command with no PORT or PASV since the last transfer: nothing
// to connect to. Raised before the command changes anything.
class DataTargetMissingException : public std::runtime_error {
public:
    DataTargetMissingException()
        : std::runtime_error("no PORT or PASV since the last transfer")
    {
    }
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

    // --- Questions
    // A transfer command has something to connect to: a PORT or PASV came
    // since the last transfer (also while one still runs).
    bool TargetGiven() const;
    // A transfer command was given and its transfer has not ended: its
    // connection is being made or awaited, or data flows.
    bool TransferInProgress() const;

    // --- Transitions
    // PORT accepted: the next transfer connects actively. Refused while
    // passive: the passive port is given up first (PassivePortLost). While
    // a transfer connects or runs, it is kept for the transfer after it.
    bool PortAccepted();
    // PASV opened a new passive port. The socket was closed first, so a
    // transfer that was running or waiting has had its closed step.
    bool PassiveOpened();
    // The passive port, or the connection accepted early on it, was closed
    // with no transfer on it (a failed PASV, PORT, ABOR): nothing passive
    // is left.
    void PassivePortLost();
    // A transfer command starts on the passive port: it waits for the
    // visitor's connection, or (accepted early) has it already.
    bool PassiveTransferStarts();
    // A transfer command started its active connection (from port given
    // only: without a PORT there is nothing to connect to, and a transfer
    // still running refuses the new settings).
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
    // ABOR: a transfer in progress is recorded as aborted by the visitor;
    // false, changing nothing, when none is.
    bool AbortRequested();

    // Read-only views of the state, kept in step by every transition.
    ReadOnlyFlag<DataLink> PassiveRequested; // passive: the next transfer waits on the passive port
    ReadOnlyFlag<DataLink> PassivePending; // a transfer command waits for the passive connection
    ReadOnlyFlag<DataLink> PassiveAccepted; // the passive connection came before the transfer command
    ReadOnlyFlag<DataLink> EndOfData; // the send reached its end and asked once for the close
    ReadOnlyFlag<DataLink> TransferAborted; // the last transfer is being, or was, aborted
    ReadOnlyFlag<DataLink> AbortedByVisitor; // ... and by the visitor's ABOR
    std::string TransferStatus; // "Transfer Ok", or why the transfer was aborted

private:
    void Enter(DataState state);
    void NewOutcome();

    std::unique_ptr<TAsyncSocket> socket_;
    DataState state_ = DataState::Idle;
    // A PORT that came while a transfer connected or ran: the closed step
    // leads to port given.
    bool portAfterTransfer_ = false;
};

} // namespace quill
