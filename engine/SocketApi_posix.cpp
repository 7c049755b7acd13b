// POSIX sockets behind SocketApi.h.
#include "MachineAddresses.h"
#include "SocketApi.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill {

// The message reads "Error <code> in function <name>: <text>". The text comes from ErrorText, so
// WouldBlock gets its own wording.
ESocketException::ESocketException(const std::string& function, int code)
    : std::runtime_error(
        "Error " + std::to_string(code) + " in function " + function + ": " + sockapi::ErrorText(code))
    , function_(function)
    , code_(code)
{
}

// For failures that have no errno, such as resolving; code() stays 0.
ESocketException::ESocketException(const std::string& function, const std::string& reason)
    : std::runtime_error("Error in function " + function + ": " + reason)
    , function_(function)
{
}

namespace sockapi {
namespace {

// A descriptor held in reserve: when accept() fails for want of
// descriptors, it is given up for a moment to take the pending
// connection off the queue and close it.
UniqueFd& ReserveDescriptor()
{
    // Opened once, on first use. AcceptConnection closes it and opens it again around each dropped
    // connection.
    static UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fd;
}

// A resolved address copied out of getaddrinfo's list, so the list can be freed at once; length is
// what bind and connect take.
struct ResolvedAddress {
    sockaddr_storage storage {};
    socklen_t length = 0;
    int family = AF_INET;

    // Reads the port, in host order, from the structure of the address's family; 0 asks the system
    // to choose.
    uint16_t Port() const
    {
        if (family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
};

// Address reuse lets a chosen port be bound again while connections of
// an earlier socket on it linger. A port the system chooses needs none,
// and asking for it there makes the system search its busy ports first.
void SetReuseAddress(int fd, bool on)
{
    const int value = on ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

void SetPort(ResolvedAddress& where, uint16_t port)
{
    if (where.family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&where.storage)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&where.storage)->sin_port = htons(port);
}

// A listener on "any port" (every passive transfer makes one) gets a
// random port of the dynamic range, bound with address reuse. Left to
// the system, a port is searched among those not held by any socket,
// connections that linger after closing included: the data connections
// a busy server closed in the last minute hold thousands of ports, and
// the search grows so slow that transfers crawl or run out of ports.
// A port still held by a listener is refused, and another is tried.
bool BindAnyPort(int fd, ResolvedAddress where)
{
    // The range holds 16384 ports. After 16 random picks, or on any bind error other than
    // address-in-use, the system chooses instead.
    constexpr uint16_t first = 49152, last = 65535;
    constexpr int attempts = 16;
    // Per thread and seeded once, so threads opening listeners at the same time share no generator
    // state.
    thread_local std::minstd_rand random(static_cast<unsigned>(std::random_device {}()));
    std::uniform_int_distribution<int> pick(first, last);
    SetReuseAddress(fd, true);
    for (int i = 0; i < attempts; ++i) {
        SetPort(where, static_cast<uint16_t>(pick(random)));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) == 0)
            return true;
        if (errno != EADDRINUSE)
            break;
    }
    // Reuse goes off before the fallback bind to port 0, for the reason given at SetReuseAddress.
    SetReuseAddress(fd, false);
    SetPort(where, 0);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) == 0;
}

// Resolves addr:port. Numeric addresses never touch the network; names
// are looked up only when `allowNames` is set (owner-chosen addresses).
ResolvedAddress Resolve(const std::string& function, const std::string& addr, const std::string& port,
    bool passive, bool allowNames)
{
    // The port is turned into a number first, so service names still work while getaddrinfo is
    // given AI_NUMERICSERV.
    const int portNumber = ResolvePort(port);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0) | (allowNames ? 0 : AI_NUMERICHOST);
    const std::string service = std::to_string(portNumber);
    addrinfo* list = nullptr;
    // With an empty address, a passive lookup yields the wildcard address; a connect must have an
    // address.
    const char* node = addr.empty() ? nullptr : addr.c_str();
    if (!node && !passive)
        throw ESocketException(function, "no address given");
    const int rc = ::getaddrinfo(node, service.c_str(), &hints, &list);
    if (rc != 0 || !list)
        throw ESocketException(function, "cannot resolve address '" + addr + "': " + ::gai_strerror(rc));
    ResolvedAddress out;
    // Only the first result is used; sockaddr_storage is large enough for any address family.
    std::memcpy(&out.storage, list->ai_addr, list->ai_addrlen);
    out.length = list->ai_addrlen;
    out.family = list->ai_family;
    ::freeaddrinfo(list);
    return out;
}

std::string AddressText(const sockaddr_storage& ss, std::string& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = std::to_string(ntohs(in->sin_port));
    } else if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d. Their last four bytes are shown
        // in plain IPv4 form, such as 192.0.2.1.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = std::to_string(ntohs(in6->sin6_port));
    }
    // Any other family gives an empty address and leaves port as it was.
    return text;
}

UniqueFd NewSocket(const std::string& function, int family)
{
    // Sets non-blocking and close-on-exec in the same call, so there is no moment when a child
    // could inherit the socket.
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throw ESocketException(function, errno);
    return fd;
}

} // namespace

std::string ErrorText(int code)
{
    // WouldBlock is not an errno value, so it gets its own text.
    if (code == WouldBlock)
        return "Operation would block";
    return std::strerror(code);
}

int ResolvePort(const std::string& port)
{
    if (port.empty())
        throw ESocketException("ResolvePort", "no port given");
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        // Digits only: more than five digits, or a value above 65535, is refused. So "00021" gives
        // 21, while "65536" and "123456" throw; the length check keeps stoi from overflowing.
        if (port.size() > 5 || std::stoi(port) > 65535)
            throw ESocketException("ResolvePort", "invalid port '" + port + "'");
        return std::stoi(port);
    }
    servent entry {};
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant form keeps the entry in caller storage, with the entry's strings in buffer.
    if (::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        throw ESocketException("ResolvePort", "unknown service '" + port + "'");
    // s_port is in network order.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

UniqueFd OpenListener(const std::string& addr, const std::string& port, int backlog)
{
    (void)ReserveDescriptor(); // held from the first listener on, before descriptors run out
    // An empty address listens on every IPv4 interface. Names are resolved here because the owner
    // chooses this address.
    const ResolvedAddress where = Resolve("Listen", addr.empty() ? "0.0.0.0" : addr, port, true, true);
    UniqueFd socket = NewSocket("socket", where.family);
    const int fd = static_cast<int>(socket.get());
    if (where.family == AF_INET6) {
        // Dual stack: an IPv6 listener on "::" takes IPv4 visitors too, who
        // then appear in IPv4 form (see AddressText).
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    bool bound = false;
    // Port 0 means any port (see BindAnyPort). A fixed port is bound once, with reuse, and a
    // failure reports bind's errno.
    if (where.Port() == 0) {
        bound = BindAnyPort(fd, where);
    } else {
        SetReuseAddress(fd, true);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) == 0;
    }
    if (!bound)
        throw ESocketException("bind", errno);
    if (::listen(fd, backlog) != 0)
        throw ESocketException("listen", errno);
    return socket;
}

UniqueFd AcceptConnection(Handle listener, int& error)
{
    // Peer addresses are not asked for here; PeerAddress reads them later.
    UniqueFd accepted(::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (accepted) {
        error = 0;
        return accepted;
    }
    // errno is read before the recovery below, whose calls could change it.
    error = (errno == EAGAIN || errno == EWOULDBLOCK) ? WouldBlock : errno;
    // Only when the reserve is held. Closing it frees one descriptor, so accept can take the
    // pending connection, which is closed at once; then the reserve is opened again.
    if ((errno == EMFILE || errno == ENFILE) && ReserveDescriptor()) {
        // Out of descriptors: drop the visitor rather than leave the
        // listener readable (which would spin the event loop).
        ReserveDescriptor().reset();
        UniqueFd dropped(::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC));
        dropped.reset();
        ReserveDescriptor().reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    return UniqueFd();
}

UniqueFd StartConnect(const std::string& addr, const std::string& port, const std::string& localAddr,
    const std::string& localPort)
{
    // Connects go to numeric addresses only, so no name lookup takes place.
    const ResolvedAddress where = Resolve("Connect", addr, port, false, false);
    UniqueFd socket = NewSocket("socket", where.family);
    const int fd = static_cast<int>(socket.get());
    if (!localAddr.empty() || !localPort.empty()) {
        // An empty local port binds port 0, so the system chooses the port while the local address
        // is kept. Reuse applies only to a fixed port.
        ResolvedAddress local = Resolve("Bind", localAddr, localPort.empty() ? "0" : localPort, true, false);
        SetReuseAddress(fd, local.Port() != 0);
        int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length);
        if (rc != 0 && errno == EACCES) {
            // A privileged local port (ftp-data is 20) without the privilege:
            // let the system choose the port rather than fail the transfer.
            local = Resolve("Bind", localAddr, "0", true, false);
            SetReuseAddress(fd, false);
            rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length);
        }
        if (rc != 0)
            throw ESocketException("bind", errno);
    }
    // A non-blocking connect normally fails with EINPROGRESS. Its outcome comes later from
    // ConnectResult, once the socket is writable.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0
        && errno != EINPROGRESS)
        throw ESocketException("connect", errno);
    return socket;
}

int ConnectResult(Handle h)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR returns the pending error and clears it, so only the first call after the
    // connect sees it.
    if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

IoResult Send(Handle h, const char* data, std::size_t len, bool more)
{
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than SIGPIPE. MSG_MORE holds
    // this piece back to join it with the next one.
    const ssize_t n = ::send(static_cast<int>(h), data, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0)
        return { static_cast<long>(n), 0 };
    // EINTR is reported as WouldBlock, so callers simply try again at the next readiness.
    return { 0, (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? WouldBlock : errno };
}

IoResult SendFile(Handle h, std::intptr_t fileFd, std::uint64_t& offset, std::size_t count)
{
    // sendfile works on a local copy of the offset, which is written back only on success; a
    // failed call leaves the caller's offset unchanged.
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(static_cast<int>(h), static_cast<int>(fileFd), &at, count);
    if (n >= 0) {
        offset = static_cast<std::uint64_t>(at);
        return { static_cast<long>(n), 0 };
    }
    return { 0, (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? WouldBlock : errno };
}

IoResult Receive(Handle h, char* buf, std::size_t len)
{
    // A count of 0 with no error means the peer has closed its side.
    const ssize_t n = ::recv(static_cast<int>(h), buf, len, 0);
    if (n >= 0)
        return { static_cast<long>(n), 0 };
    return { 0, (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? WouldBlock : errno };
}

void Shutdown(Handle h, ShutdownHow how)
{
    const int mode = how == ShutdownHow::Receive ? SHUT_RD : how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR;
    ::shutdown(static_cast<int>(h), mode);
}

void PrepareAccepted(Handle h)
{
    const int fd = static_cast<int>(h);
    const int flags = ::fcntl(fd, F_GETFL);
    // Every handle AcceptConnection gives is non-blocking and close-on-exec
    // already: one look spares two changes per connection.
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        return;
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void SetLinger(Handle h, bool on, int timeoutSeconds)
{
    linger value {};
    value.l_onoff = on ? 1 : 0;
    // With on set and a timeout of 0, close resets the connection at once instead of sending what
    // is still queued.
    value.l_linger = timeoutSeconds;
    ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void SetNoDelay(Handle h)
{
    const int one = 1;
    ::setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void LimitUnsent(Handle h, int bytes)
{
#ifdef TCP_NOTSENT_LOWAT
    ::setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
    (void)h;
    (void)bytes;
#endif
}

void SetUrgentInline(Handle h)
{
    const int one = 1;
    ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

bool IgnoreBrokenPipe()
{
    struct sigaction current { };
    if (::sigaction(SIGPIPE, nullptr, &current) != 0)
        return false;
    // Any handler other than the default, SIG_IGN included, is left in place; the signal can
    // already no longer end the process.
    if (current.sa_handler != SIG_DFL)
        return true;
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool LocalAddress(Handle h, std::string& addr, std::string& port)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return false;
    addr = AddressText(ss, port);
    return true;
}

bool PeerAddress(Handle h, std::string& addr, std::string& port)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return false;
    addr = AddressText(ss, port);
    return true;
}

std::vector<unsigned char> PeerSocketAddress(Handle h)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ss);
    // Returns only the len bytes getpeername filled, which is the size of the peer family's
    // structure.
    return { bytes, bytes + len };
}

bool PeerClosed(Handle h)
{
    char byte = 0;
    // recv returns 0 only at end of stream. Waiting data (1) and no data yet (-1, would block)
    // both count as not closed, and MSG_PEEK leaves the byte in place.
    return ::recv(static_cast<int>(h), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::vector<std::string> LocalIPv4List()
{
    std::vector<std::string> external, loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
                continue;
            // Any address that begins with "127." counts as loopback and is kept aside so that it
            // comes last.
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
            (std::strncmp(text, "127.", 4) == 0 ? loopback : external).push_back(text);
        }
        ::freeifaddrs(list);
    }
    external.insert(external.end(), loopback.begin(), loopback.end());
    return external;
}

// Every IPv6 address of every interface, in interface order, with nothing filtered out; empty when
// getifaddrs fails.
std::vector<std::string> LocalIPv6List()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET6)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(
                AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
            out.push_back(text);
        }
        ::freeifaddrs(list);
    }
    return out;
}

std::vector<unsigned char> NumericAddressBytes(const std::string& text)
{
    in_addr v4 {};
    // in_addr already holds the address in network order, so its four bytes are copied as they
    // lie.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        auto* b = reinterpret_cast<const unsigned char*>(&v4);
        return { b, b + sizeof v4 };
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return { v6.s6_addr, v6.s6_addr + sizeof v6.s6_addr };
    return {};
}

} // namespace sockapi
} // namespace quill
