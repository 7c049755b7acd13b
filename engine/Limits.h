// Every limit of the engine, named once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quill::limits {

// Size of a control connection's receive buffer; a line must fit in it with
// its line end and one spare byte, so the longest line is 2045 bytes + CR LF.
inline constexpr int DefaultRcvSize = 2048;

// Longest local path a visitor's name may lead to, and the longest current
// folder: a name that would go deeper is refused.
inline constexpr std::size_t kMaxPathLength = 4096;

// Longest keyword, parameter text or reply line, in bytes. A command line is
// bounded by the receive buffer before it gets here; a reply names at most
// two paths, so neither is ever cut.
inline constexpr std::size_t FtpStringMax = 4 * kMaxPathLength;

// Size of the most commands a server can hold in its command table.
inline constexpr int CommandTableSize = 64;

// Bytes read and thrown away per read while draining an overlong line.
inline constexpr std::size_t OverDrainBlock = 1024;
// Bound on those reads, so a peer that keeps sending cannot hold the loop.
inline constexpr int OverDrainMaxBlocks = 256;

// Bytes a socket with no data-available handler reads and discards per readiness.
inline constexpr std::size_t DiscardBlock = 4096;

// Bytes a socket hands to the system within one write readiness: while the
// system takes each block whole, the next one is asked for at once instead of
// after another turn of the event loop; past this many bytes the socket waits
// for its next turn so that other connections are served in between. A
// mebibyte goes in well under a millisecond here, so twenty busy transfers
// hold back a visitor's command by a few milliseconds at most.
inline constexpr std::size_t WriteBurstBytes = 1024 * 1024;
// The same bound for a transfer that reads within one read readiness.
inline constexpr std::size_t ReadBurstBytes = 1024 * 1024;
// Smallest block an upload is read in, and an encrypted download read and
// sent in, whatever the transfer block size: a loopback or fast link often
// holds this much at a readiness, and each read and write of a block is a
// system call.
inline constexpr int BulkBlockBytes = 256 * 1024;
// Bytes of records a TLS connection leaves in the system's send queue not yet
// sent; the rest waits in the socket's own queue until the system wants more.
// Whatever waits unsent in the system's queue is sent from the receiver's
// acknowledgements, which on loopback run on the receiving program's CPU: a
// queue of megabytes made a local client that decrypts at full speed pay for
// both ends of the transfer. The limit does not touch the bytes in flight,
// which the congestion window sets.
inline constexpr int TlsUnsentBytes = 64 * 1024;
// Either burst also ends once it has run this long, however few bytes it
// moved: a stream that is slow to make its blocks (a listing, which looks
// every entry up) then gives the other connections their turn after about
// this long plus one block, instead of after a mebibyte of its text.
inline constexpr std::chrono::microseconds BurstTime { 1000 };

// Replies a control connection may hold for a visitor who does not read
// them; past this, its commands are not read until the replies have left.
inline constexpr std::size_t ReplyBacklogBytes = 64 * 1024;

// Longest listing mask, in bytes. It keeps the cost of matching a name
// linear in the name (ListingFormat.h, NameMask).
inline constexpr std::size_t kMaxMaskLength = 255;
// True when `mask` is longer than kMaxMaskLength and should be refused.
constexpr bool MaskTooLong(std::string_view mask)
{
    return mask.size() > kMaxMaskLength;
}

// Command lines kept while a connection's reply is held back (a failed
// login's); reading is paused meanwhile, so only what one read brought waits.
inline constexpr std::size_t HeldLinesMax = 64;

// Lines a visitor who has not logged in may send that the server does not
// understand (empty, or no command) before it is closed: real clients send
// one or two (a greeting of their own, a command of another dialect).
inline constexpr int JunkBeforeLoginMax = 16;

// Backlog of listening sockets: room for a burst of connections while the
// loop is busy (the system caps it at its own limit). With a short queue, a
// burst loses connections' handshakes, and their visitors wait out TCP's
// retransmissions for many seconds.
inline constexpr int ListenBacklog = 4096;

} // namespace quill::limits
