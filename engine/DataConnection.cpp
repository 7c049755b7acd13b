/*
 * DataLink's state machine: each public step checks the current state, moves on through Enter, or
 * answers false when the step does not apply there. Enter is the only writer of the three passive
 * flags, so they always match the state. NewOutcome resets the outcome fields only when a transfer
 * starts. The socket is made on first use and owned by the link.
 */
#include "DataConnection.h"

namespace quill {

DataLink::~DataLink() = default;

const char* DataLink::StateName(DataState state)
{
    switch (state) {
    case DataState::Idle:
        return "idle";
    case DataState::PortGiven:
        return "port given";
    case DataState::PassiveListening:
        return "passive listening";
    case DataState::PassiveWaiting:
        return "passive waiting";
    case DataState::PassiveAccepted:
        return "passive accepted early";
    case DataState::Connecting:
        return "connecting";
    case DataState::Transferring:
        return "transferring";
    case DataState::Ending:
        return "ending";
    case DataState::Closed:
        return "closed";
    }
    // Reached only for a value outside the named states.
    return "?";
}

TAsyncSocket& DataLink::Socket()
{
    // Made on first use, so a session that never transfers owns no socket.
    if (!socket_)
        socket_ = std::make_unique<TAsyncSocket>();
    return *socket_;
}

void DataLink::Enter(DataState state)
{
    state_ = state;
    // Every flag is derived from the new state here, so no transition can leave them out of step
    // with it.
    PassiveRequested = state == DataState::PassiveListening || state == DataState::PassiveWaiting
        || state == DataState::PassiveAccepted;
    PassivePending = state == DataState::PassiveWaiting;
    PassiveAccepted = state == DataState::PassiveAccepted;
}

bool DataLink::TargetGiven() const
{
    switch (state_) {
    case DataState::PortGiven:
    case DataState::PassiveListening:
    case DataState::PassiveWaiting: // a second command replaces the first
    case DataState::PassiveAccepted:
        return true;
    case DataState::Connecting:
    case DataState::Transferring:
    case DataState::Ending:
        // While a transfer connects or runs, only a PORT kept for the next transfer counts as a
        // target.
        return portAfterTransfer_;
    case DataState::Idle:
    case DataState::Closed:
        break;
    }
    return false;
}

bool DataLink::TransferInProgress() const
{
    // PassiveAccepted and Ending are left out: an early connection has no transfer command yet,
    // and an ending transfer has read its last block.
    return state_ == DataState::Connecting || state_ == DataState::PassiveWaiting
        || state_ == DataState::Transferring;
}

bool DataLink::PortAccepted()
{
    switch (state_) {
    case DataState::Idle:
    case DataState::PortGiven:
    case DataState::Closed:
        Enter(DataState::PortGiven);
        return true;
    case DataState::Connecting:
    case DataState::Transferring:
    case DataState::Ending:
        // The state is left alone; the closed step later turns this flag into port given.
        portAfterTransfer_ = true;
        return true;
    default:
        return false; // the passive port must be given up first
    }
}

bool DataLink::PassiveOpened()
{
    switch (state_) {
    case DataState::Idle:
    case DataState::PortGiven:
    case DataState::Closed:
    case DataState::PassiveListening:
    case DataState::PassiveAccepted: // the early connection was closed with the old port
        Enter(DataState::PassiveListening);
        // Clearing the kept PORT makes this PASV the latest choice, so no earlier PORT outlives
        // it.
        portAfterTransfer_ = false;
        return true;
    default:
        // A connection or a waiting transfer would have had its closed step.
        return false;
    }
}

void DataLink::PassivePortLost()
{
    // Outside the passive states, such as port given after a PORT, nothing changes.
    if (PassiveRequested)
        Enter(DataState::Closed);
}

void DataLink::NewOutcome()
{
    // Called only as a transfer starts, so Closed keeps the previous outcome until then.
    TransferAborted = false;
    AbortedByVisitor = false;
    EndOfData = false;
    TransferStatus = "Transfer Ok";
}

bool DataLink::PassiveTransferStarts()
{
    switch (state_) {
    case DataState::PassiveListening:
    case DataState::PassiveWaiting: // a second command before the connection replaces the first
        Enter(DataState::PassiveWaiting);
        break;
    case DataState::PassiveAccepted:
        break; // its connected step runs at once
    default:
        return false;
    }
    NewOutcome();
    return true;
}

bool DataLink::ActiveTransferStarts()
{
    if (state_ != DataState::PortGiven)
        return false;
    Enter(DataState::Connecting);
    NewOutcome();
    return true;
}

bool DataLink::PassiveConnected(bool& runConnectedStep)
{
    // Decided before the state moves: only a transfer command already waiting runs the step now;
    // the flag is also false when the call is refused.
    runConnectedStep = state_ == DataState::PassiveWaiting;
    if (state_ == DataState::PassiveListening)
        Enter(DataState::PassiveAccepted);
    else if (state_ != DataState::PassiveWaiting)
        return false;
    return true;
}

bool DataLink::ConnectedStep()
{
    // PassiveAccepted is allowed because PassiveTransferStarts leaves an early connection there
    // for its connected step.
    if (state_ != DataState::Connecting && state_ != DataState::PassiveWaiting
        && state_ != DataState::PassiveAccepted)
        return false;
    Enter(DataState::Transferring);
    return true;
}

bool DataLink::EndRequested()
{
    if (state_ != DataState::Transferring)
        return false;
    Enter(DataState::Ending);
    // Leaving Transferring is what makes every later caller get false.
    EndOfData = true;
    return true;
}

bool DataLink::ClosedStep()
{
    switch (state_) {
    case DataState::Connecting:
    case DataState::PassiveWaiting:
    case DataState::Transferring:
    case DataState::Ending:
        // A PORT kept during the transfer becomes the next target; the flag is cleared either way.
        Enter(portAfterTransfer_ ? DataState::PortGiven : DataState::Closed);
        portAfterTransfer_ = false;
        return true;
    default:
        return false;
    }
}

void DataLink::RecordAbort(const std::string& reason)
{
    // No state check: a later reason simply overwrites an earlier one.
    TransferStatus = reason;
    TransferAborted = true;
}

bool DataLink::AbortRequested()
{
    // With no transfer in progress, such as an early passive connection or an ending send, ABOR
    // records nothing.
    if (!TransferInProgress())
        return false;
    RecordAbort("ABORT requested by client");
    AbortedByVisitor = true;
    return true;
}

} // namespace quill
