/*
 * Implements a non-blocking loopback FTP control client and a data channel for server tests that
 * share one thread with the server. Each wait goes through WaitUntil, which turns the event loop
 * between attempts so the in-process server can progress. Every socket is non-blocking, and each
 * operation is retried once per turn. Control bytes build up in pending_ through Pump and are cut
 * into lines by ReadLine, which Command, Login and Pasv build on. A DataChannel either connects to
 * a passive port or listens for an active connection, then reads in one of several styles.
 */
#include "FtpTestClient.h"

#include "TestLoop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quill::test {

FtpTestClient::~FtpTestClient()
{
    Close();
}

namespace {
// A non-blocking connection to addr:port (from fromAddr when given),
// made while the loop runs (bounded); -1 when it could not be made.
// The socket address of addr:port, IPv6 when the text has a colon.
socklen_t SocketAddress(const std::string& addr, int port, sockaddr_storage& out)
{
    // Zeroing first leaves fields this code never sets, such as sin6_flowinfo, at zero.
    out = {};
    if (addr.find(':') != std::string::npos) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(out);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
        return sizeof sa;
    }
    auto& sa = reinterpret_cast<sockaddr_in&>(out);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sizeof sa;
}

int ConnectLoopback(int port, const std::string& addr, const std::string& fromAddr = "")
{
    sockaddr_storage sa {};
    const socklen_t saLen = SocketAddress(addr, port, sa);
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Binding to fromAddr with port 0 lets the system pick the local port, while the test controls
    // the source address the server sees.
    if (!fromAddr.empty()) {
        sockaddr_storage local {};
        const socklen_t localLen = SocketAddress(fromAddr, 0, local);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen);
    }
    // A non-blocking connect usually returns EINPROGRESS. Becoming writable means it has finished,
    // either way, so SO_ERROR is read afterwards to tell success from refusal.
    const bool started = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen) == 0 || errno == EINPROGRESS;
    const bool writable = started && WaitUntil([&] {
        pollfd p { fd, POLLOUT, 0 };
        return ::poll(&p, 1, 0) == 1;
    });
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (!writable || err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

bool FtpTestClient::Connect(const std::string& port, const std::string& addr)
{
    EnsureApplication();
    // The port comes as text, as the fixture keeps it; fd_ stays -1 when the connection fails.
    fd_ = ConnectLoopback(std::stoi(port), addr);
    return fd_ >= 0;
}

namespace {
// Sends all bytes on a non-blocking socket, running the loop meanwhile
// (bounded); gives up when the connection fails.
std::size_t SendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    std::size_t sent = 0;
    WaitUntil(
        [&] {
            // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A hard error ends
            // the wait early, so the returned count is then short of bytes.size().
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                return true;
            return sent == bytes.size();
        },
        timeout);
    return sent;
}
} // namespace

void FtpTestClient::SendRaw(std::string_view bytes)
{
    SendAll(fd_, bytes, std::chrono::seconds(10));
}

bool FtpTestClient::SendUrgent(std::string_view bytes)
{
    // Small enough for one call: a control line fits the socket buffer.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_OOB | MSG_NOSIGNAL)
        == static_cast<ssize_t>(bytes.size());
}

void FtpTestClient::LimitReceiveBuffer(int bytes)
{
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::size_t FtpTestClient::SendFor(std::string_view bytes, std::chrono::milliseconds timeout)
{
    return SendAll(fd_, bytes, timeout);
}

bool FtpTestClient::Pump()
{
    // Drains everything available in one call, until recv reports EAGAIN, an end or an error.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // peerClosed_ is sticky: once set, later calls report the peer as closed even though no
        // further recv succeeds.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            peerClosed_ = true;
        return !peerClosed_;
    }
}

std::string FtpTestClient::ReadLine(std::chrono::milliseconds timeout)
{
    std::size_t lf = std::string::npos;
    WaitUntil(
        [&] {
            Pump();
            lf = pending_.find('\n');
            return lf != std::string::npos || peerClosed_;
        },
        timeout);
    // Searched again after the wait, since a timeout leaves lf from the lambda's last pass. "220
    // ready\r\n" yields "220 ready", and the rest stays in pending_ for the next call.
    lf = pending_.find('\n');
    if (lf == std::string::npos)
        return peerClosed_ ? "<closed>" : "<timeout>";
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string FtpTestClient::Login(const std::string& user, const std::string& password)
{
    Command("USER " + user);
    return Command("PASS " + password);
}

bool FtpTestClient::WaitClosed(std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&] {
            Pump();
            return peerClosed_;
        },
        timeout);
}

int FtpTestClient::Pasv()
{
    lastReply = Command("PASV");
    int h[6] = {};
    const auto open = lastReply.find('(');
    // From "227 Entering Passive Mode (127,0,0,1,195,80)" the port is 195*256+80 = 50000. The host
    // numbers are parsed but ignored.
    if (lastReply.rfind("227 ", 0) != 0 || open == std::string::npos
        || std::sscanf(
               lastReply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5])
            != 6)
        return 0;
    return h[4] * 256 + h[5];
}

DataChannel::~DataChannel()
{
    Close();
    // Close handles only the data socket, so the listener is closed here alone.
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::unique_ptr<DataChannel> DataChannel::ConnectTo(
    int port, const std::string& addr, const std::string& fromAddr)
{
    std::unique_ptr<DataChannel> c(new DataChannel);
    c->fd_ = ConnectLoopback(port, addr, fromAddr);
    // A null result tells the test that the connection could not be made.
    return c->fd_ >= 0 ? std::move(c) : nullptr;
}

std::unique_ptr<DataChannel> DataChannel::Listen(const std::string& addr)
{
    std::unique_ptr<DataChannel> c(new DataChannel);
    sockaddr_storage sa {};
    socklen_t len = SocketAddress(addr, 0, sa);
    c->listenFd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::bind(c->listenFd_, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(c->listenFd_, 4);
    ::getsockname(c->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The socket was bound to port 0, so getsockname reads back the port the system assigned.
    c->port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(sa).sin_port);
    return c;
}

std::string DataChannel::PortArgument() const
{
    return "127,0,0,1," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
}

bool DataChannel::Accept(std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&] {
            // Tried once per turn of the loop; fd_ stays -1 until a connection is accepted.
            fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return fd_ >= 0;
        },
        timeout);
}

std::string DataChannel::ReadAll(std::chrono::milliseconds timeout)
{
    std::string data;
    bool ended = false;
    WaitUntil(
        [&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n > 0) {
                    data.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                // ended is true on an orderly close and on a hard error alike, so a reset also
                // counts as the end of the data.
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return ended;
            }
        },
        timeout);
    return ended ? data : data + "<timeout>";
}

std::string DataChannel::ReadAtLeast(std::size_t bytes, std::chrono::milliseconds timeout)
{
    std::string data;
    WaitUntil(
        [&] {
            char buf[65536];
            while (data.size() < bytes) {
                // Each recv is capped at the bytes still missing, so no more than `bytes` is
                // returned. On a timeout the shorter data comes back with no marker.
                const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, bytes - data.size()), 0);
                if (n <= 0)
                    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                data.append(buf, static_cast<std::size_t>(n));
            }
            return true;
        },
        timeout);
    return data;
}

std::string DataChannel::ReadAllSlowly(std::size_t perTurn, std::chrono::milliseconds timeout)
{
    std::string data;
    std::vector<char> buf(perTurn);
    bool ended = false;
    WaitUntil(
        [&] {
            // One recv per turn: returning false after data forces another turn of the loop, so
            // the server runs between reads of at most perTurn bytes.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) {
                data.append(buf.data(), static_cast<std::size_t>(n));
                return false;
            }
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return ended;
        },
        timeout);
    return ended ? data : data + "<timeout>";
}

void DataChannel::Send(std::string_view bytes)
{
    SendAll(fd_, bytes, std::chrono::seconds(20));
}

void DataChannel::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void DataChannel::Reset()
{
    if (fd_ < 0)
        return;
    // Linger on with a zero timeout makes close discard unsent data and send a reset instead of a
    // FIN.
    linger l { 1, 0 };
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

void FtpTestClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace quill::test
