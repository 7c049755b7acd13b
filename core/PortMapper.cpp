/*
 * Maps the share's TCP ports on the local router from a worker thread, trying UPnP first and
 * NAT-PMP when UPnP maps nothing. Start, Stop and the destructor push Orders onto the Worker's
 * deque under its mutex and wake it. Run takes one order at a time, or renews the mappings when
 * renewAt passes with no order waiting. Results and log lines go back through Post as queued calls
 * on the receiver's thread. A generation number lets Deliver drop a report from a Start that a
 * later Start or Stop has overtaken, and the Worker is shared with the thread so that it can
 * outlive it.
 */
#include "PortMapper.h"

#include "AddressScope.h"

#include <QMetaObject>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include <arpa/inet.h>
#include <sys/select.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

namespace quill {

namespace {

using Clock = std::chrono::steady_clock;

// UPnP faults the routers answer, and what is done about each.
constexpr int kInvalidArgs = 402; // to a lease: a shorter one, then none
constexpr int kConflict = 718; // the external port is another host's: another port
constexpr int kPermanentOnly = 725; // no lease: a permanent mapping
constexpr int kNoSuchIndex = 713; // the end of the router's table

// How long one NAT-PMP request waits for its answer, and the whole removal
// at the end for the router.
constexpr std::chrono::milliseconds kNatPmpWait { 3000 };
constexpr std::chrono::seconds kQuitWait { 15 };
// Leases tried after a 402 Invalid Args, before none at all.
constexpr std::chrono::seconds kShortLease { 600 };
// Other external ports tried for a movable port whose own is taken.
constexpr int kConflictTries = 8;
// Entries of the router's table looked at for mappings an earlier run left.
constexpr int kTableLimit = 512;

// Called with an empty `what`, this gives the bare prefix that every mapping's description begins
// with; RemoveLeftovers matches on that prefix.
std::string Description(const std::string& host, const std::string& what)
{
    // The router keeps 80 bytes at most.
    std::string text = "Quillshare on " + host.substr(0, 40);
    return what.empty() ? text : text + " (" + what + ")";
}

// Owns a discovery result list and frees it once, at the end of the scope.
struct Devices {
    UPNPDev* list = nullptr;
    ~Devices()
    {
        if (list)
            freeUPNPDevlist(list);
    }
};

// `found` records whether `urls` holds something FreeUPNPUrls must release; Reset frees it and
// clears the rest, so the next lookup starts empty.
struct Igd {
    UPNPUrls urls {};
    IGDdatas data {};
    char lan[64] = {};
    bool found = false;
    ~Igd()
    {
        if (found)
            FreeUPNPUrls(&urls);
    }
    void Reset()
    {
        if (found)
            FreeUPNPUrls(&urls);
        urls = {};
        data = {};
        lan[0] = 0;
        found = false;
    }
};

// `open` records whether the session must be closed; MapWithNatPmp and Unmap clear it when they
// close the session themselves.
struct NatPmp {
    natpmp_t session {};
    bool open = false;
    ~NatPmp()
    {
        if (open)
            closenatpmp(&session);
    }
};

} // namespace

// The fields above `request` are touched by both threads and only under `mutex`; the constructor
// sets receiver and owner before the thread starts. The fields from `request` on belong to the
// worker thread alone.
struct PortMapper::Worker {
    // --- Shared with the mapper's thread, under `mutex`
    std::mutex mutex;
    std::condition_variable wake;
    enum class Command { Start, Stop, Quit };
    struct Order {
        Command command;
        Request request;
        // Only Start orders carry a generation; Stop and Quit carry 0.
        unsigned generation = 0;
    };
    std::deque<Order> orders;
    // Where results are posted; null once the mapper is going.
    QObject* receiver = nullptr;
    PortMapper* owner = nullptr;
    // Set by Run after its final Unmap on Quit; the destructor waits on its future.
    std::promise<void> done;

    // --- The worker's own
    Request request;
    unsigned generation = 0;
    std::string method;
    Igd igd;
    NatPmp natpmp;
    std::vector<Mapping> mappings;
    // When set, Run stops waiting for orders at this time and renews; when empty, it waits for
    // orders only.
    std::optional<Clock::time_point> renewAt;
    bool broken = false; // the UPnP router stopped answering sensibly
    std::vector<std::string> refused; // the ports not mapped, and the last reason
    std::string refusal;

    void Run();
    void Post(std::function<void(PortMapper&)> call);
    void Log(const std::string& line);

    void Map(bool renewing);
    void ScheduleRenewal();
    void Unmap();
    Report MapWithUpnp(std::string& why);
    Report MapWithNatPmp(std::string& why);
    bool FindIgd(std::string& why);
    void RemoveLeftovers();
    void LogRefusals();
    bool AddUpnp(const Wish& wish, Mapping& out);
    enum class NatPmpAnswer { Got, Refused, Silent };
    NatPmpAnswer NatPmpRequest(
        int privatePort, int publicPort, std::chrono::seconds lease, natpmpresp_t& answer);
};

// Checking receiver under the lock means nothing is queued once the destructor has cleared it. The
// queued lambda runs on the receiver's thread and calls into the owner.
void PortMapper::Worker::Post(std::function<void(PortMapper&)> call)
{
    std::lock_guard lock(mutex);
    if (!receiver)
        return;
    PortMapper* mapper = owner;
    QMetaObject::invokeMethod(
        receiver, [mapper, call = std::move(call)] { call(*mapper); }, Qt::QueuedConnection);
}

void PortMapper::Worker::Log(const std::string& line)
{
    Post([line](PortMapper& mapper) {
        if (mapper.OnLog)
            mapper.OnLog(line);
    });
}

void PortMapper::Worker::Run()
{
    for (;;) {
        // A placeholder that is replaced by the front order unless this turn is a renewal.
        Order order { Command::Stop, {}, 0 };
        bool renew = false;
        {
            std::unique_lock lock(mutex);
            auto ready = [&] { return !orders.empty(); };
            // wait_until returns false only when the deadline passed with no order, which makes
            // this turn a renewal; an order that arrives first is served instead.
            if (renewAt)
                renew = !wake.wait_until(lock, *renewAt, ready);
            else
                wake.wait(lock, ready);
            if (!renew) {
                order = std::move(orders.front());
                orders.pop_front();
            }
        }
        if (renew) {
            Map(true);
            continue;
        }
        switch (order.command) {
        // The old mappings go before the new request replaces the one they were made for.
        case Command::Start:
            Unmap();
            request = std::move(order.request);
            generation = order.generation;
            Map(false);
            break;
        case Command::Stop:
            Unmap();
            break;
        case Command::Quit:
            Unmap();
            // Set only after Unmap, so the destructor's wait also covers removing the mappings.
            done.set_value();
            return;
        }
    }
}

void PortMapper::Worker::ScheduleRenewal()
{
    // Half the shortest lease; a permanent mapping needs no renewal.
    std::chrono::seconds shortest { 0 };
    for (const Mapping& m : mappings) {
        // A lease of 0 is permanent and is skipped. With leases of 3600 and 0, renewal comes after
        // 1800 s; a lease of 1 s halves to 0 s under integer division, so the one-second floor
        // applies.
        if (m.lease.count() > 0 && (shortest.count() == 0 || m.lease < shortest))
            shortest = m.lease;
    }
    if (shortest.count() > 0)
        renewAt = Clock::now() + std::max(shortest / 2, std::chrono::seconds(1));
    else
        renewAt.reset();
}

void PortMapper::Worker::Map(bool renewing)
{
    // A UPnP renewal adds each existing mapping again with its own external port and lease; a
    // single failure falls through to a full remapping.
    if (renewing && method == "UPnP") {
        // The same external ports again, with a fresh lease.
        bool kept = true;
        for (Mapping& mapping : mappings) {
            const std::string ext = std::to_string(mapping.externalPort);
            const std::string in = std::to_string(mapping.internalPort);
            const std::string lease = std::to_string(mapping.lease.count());
            const auto wish = std::find_if(request.ports.begin(), request.ports.end(),
                [&](const Wish& w) { return w.port == mapping.internalPort; });
            // The wish is looked up for its label, so a renewed mapping keeps the description it
            // was first made with.
            const std::string desc = Description(request.host, wish != request.ports.end() ? wish->what : "");
            if (UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, ext.c_str(), in.c_str(),
                    igd.lan, desc.c_str(), "TCP", nullptr, lease.c_str())
                != UPNPCOMMAND_SUCCESS)
                kept = false;
        }
        if (kept) {
            ScheduleRenewal();
            return;
        }
        Log("The router no longer renews the share's port mappings; mapping them again.");
    }
    if (renewing && method == "NAT-PMP") {
        bool kept = true;
        for (Mapping& mapping : mappings) {
            natpmpresp_t answer {};
            // A NAT-PMP renewal asks for the requested lease, not the lifetime the router granted
            // last time.
            if (NatPmpRequest(mapping.internalPort, mapping.externalPort, request.lease, answer)
                != NatPmpAnswer::Got)
                kept = false;
        }
        if (kept) {
            ScheduleRenewal();
            return;
        }
        Log("The router no longer renews the share's port mappings; mapping them again.");
    }
    // After a failed renewal, whatever is left is removed before mapping from scratch.
    if (renewing)
        Unmap();
    // Cleared here and set again only on success, so a failed mapping leaves no renewal scheduled.
    renewAt.reset();
    std::string upnpWhy, natWhy;
    Report report = MapWithUpnp(upnpWhy);
    if (!report.mapped)
        report = MapWithNatPmp(natWhy);
    if (!report.mapped) {
        // Both explanations are joined, for example "no UPnP router answered; no NAT-PMP router
        // answered".
        report.reason = upnpWhy + "; " + natWhy;
        Unmap();
    } else {
        ScheduleRenewal();
    }
    // The generation of the request this report answers; Deliver drops the report if a Start or
    // Stop came after it.
    const unsigned gen = generation;
    Post([gen, report](PortMapper& mapper) { mapper.Deliver(gen, report); });
}

bool PortMapper::Worker::FindIgd(std::string& why)
{
    igd.Reset();
    // With a root description URL, only that device is asked: no discovery and no gateway check.
    if (!request.rootDescUrl.empty()) {
        igd.found
            = UPNP_GetIGDFromUrl(request.rootDescUrl.c_str(), &igd.urls, &igd.data, igd.lan, sizeof igd.lan)
            == 1;
        if (!igd.found)
            why = "no UPnP router at " + request.rootDescUrl;
        return igd.found;
    }
    const std::string gateway = DefaultGateway();
    if (gateway.empty()) {
        why = "this machine has no default gateway";
        return false;
    }
    int error = 0;
    Devices devices;
    devices.list = upnpDiscover(
        static_cast<int>(request.discoveryWait.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    for (UPNPDev* dev = devices.list; dev; dev = dev->pNext) {
        // Any host can answer a search: only the default gateway is the router.
        if (UrlHost(dev->descURL) != gateway) {
            Log("A UPnP device answered from " + UrlHost(dev->descURL)
                + ", which is not the default gateway (" + gateway + "); it is ignored.");
            continue;
        }
        // Cutting the list after this device makes UPNP_GetValidIGD judge this device alone; the
        // link is restored so Devices frees the whole list.
        UPNPDev* next = dev->pNext;
        dev->pNext = nullptr;
        const int found = UPNP_GetValidIGD(dev, &igd.urls, &igd.data, igd.lan, sizeof igd.lan);
        dev->pNext = next;
        // Any non-zero result leaves `urls` filled, so `found` is set and the Reset below frees
        // them.
        if (found != 0)
            igd.found = true;
        // The lookup is accepted only when the library reports a connected gateway device (1)
        // whose control URL is also on the default gateway.
        if (found == 1 && igd.urls.controlURL && UrlHost(igd.urls.controlURL) == gateway)
            return true;
        if (found != 0 && igd.urls.controlURL && UrlHost(igd.urls.controlURL) != gateway)
            Log("The router's description names a control address on another host ("
                + UrlHost(igd.urls.controlURL) + "); it is ignored.");
        // Any device not accepted is discarded before the next one is tried.
        igd.Reset();
    }
    why = "no UPnP router answered";
    return false;
}

void PortMapper::Worker::RemoveLeftovers()
{
    // Mappings an earlier run of this host left (it died, or the power went):
    // the same description and this machine as their client. Replaced, not
    // piled up.
    const std::string ours = Description(request.host, "");
    struct Entry {
        std::string ext, proto;
    };
    std::vector<Entry> stale;
    // Entries are read from index 0 up until the first failed call, or until kTableLimit entries
    // have been read.
    for (int i = 0; i < kTableLimit; ++i) {
        char ext[6] = {}, client[16] = {}, in[6] = {}, proto[4] = {}, desc[80] = {}, enabled[4] = {},
             remote[64] = {}, duration[16] = {};
        const std::string index = std::to_string(i);
        const int r = UPNP_GetGenericPortMappingEntry(igd.urls.controlURL, igd.data.first.servicetype,
            index.c_str(), ext, client, in, proto, desc, enabled, remote, duration);
        if (r != UPNPCOMMAND_SUCCESS)
            break; // 713 at the table's end; anything else: the table cannot be read
        const std::string d(desc, strnlen(desc, sizeof desc));
        // An entry must name this machine's LAN address as its client and start with the bare
        // description, so other hosts' and other programs' mappings are untouched.
        if (std::string(client, strnlen(client, sizeof client)) == igd.lan && d.rfind(ours, 0) == 0)
            stale.push_back({ std::string(ext, strnlen(ext, sizeof ext)),
                std::string(proto, strnlen(proto, sizeof proto)) });
    }
    // Deleting only after the scan keeps the router's indices from shifting while the table is
    // still being read.
    for (const Entry& e : stale)
        UPNP_DeletePortMapping(
            igd.urls.controlURL, igd.data.first.servicetype, e.ext.c_str(), e.proto.c_str(), nullptr);
    if (!stale.empty())
        Log("Removed " + std::to_string(stale.size())
            + " port mapping(s) an earlier run left on the router.");
}

bool PortMapper::Worker::AddUpnp(const Wish& wish, Mapping& out)
{
    const std::string in = std::to_string(wish.port);
    const std::string desc = Description(request.host, wish.what);
    std::chrono::seconds lease = request.lease;
    int external = wish.port;
    int moves = 0;
    // The 4 spare attempts cover lease fallbacks. For example, 3600 s answered with 402 becomes
    // 600 s, then permanent after a second 402. The remaining attempts cover kConflictTries port
    // moves.
    for (int attempt = 0; attempt < 4 + kConflictTries; ++attempt) {
        const std::string ext = std::to_string(external);
        const std::string leaseText = std::to_string(lease.count());
        const int r = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, ext.c_str(),
            in.c_str(), igd.lan, desc.c_str(), "TCP", nullptr, leaseText.c_str());
        if (r == UPNPCOMMAND_SUCCESS) {
            out = { wish.port, external, lease };
            return true;
        }
        // Permanent-only is handled before the 402 branches, so a router answering 725 is asked at
        // once with lease 0.
        if (r == kPermanentOnly && lease.count() > 0) {
            lease = std::chrono::seconds(0);
        } else if (r == kInvalidArgs && lease > kShortLease) {
            lease = kShortLease;
        } else if (r == kInvalidArgs && lease.count() > 0) {
            lease = std::chrono::seconds(0);
        } else if (r == kConflict && wish.movable && moves < kConflictTries) {
            // Another host has this external port: the next one up, never
            // one of the share's own.
            do {
                // Wraps from 65535 to 1024 and skips the share's own ports: if 8080 is taken and
                // 8081 is one of the share's ports, 8082 is tried next.
                external = external >= 65535 ? 1024 : external + 1;
            } while (std::any_of(request.ports.begin(), request.ports.end(),
                [&](const Wish& w) { return w.port == external; }));
            ++moves;
        } else if (r < 0 && r != UPNPCOMMAND_INVALID_ARGS) {
            // No answer, or none that reads: the router is not asked again.
            refusal = "no usable answer, error " + std::to_string(r);
            refused.push_back(in);
            broken = true;
            return false;
        } else {
            const char* text = strupnperror(r);
            refusal = "error " + std::to_string(r) + (text ? std::string(" ") + text : std::string());
            refused.push_back(in);
            return false;
        }
    }
    // All attempts were used up without a success or a final fault; the port goes unmapped and
    // unrecorded in `refused`.
    return false;
}

void PortMapper::Worker::LogRefusals()
{
    // One line for every port the router would not map, with its last reason.
    if (refused.empty())
        return;
    // `refusal` holds only the last reason, so one line covers every refused port with that
    // reason.
    std::string ports;
    for (const std::string& port : refused)
        ports += (ports.empty() ? "" : ", ") + port;
    Log("The router did not map " + std::to_string(refused.size()) + " of the share's ports (" + refusal
        + "): " + ports + ".");
}

PortMapper::Report PortMapper::Worker::MapWithUpnp(std::string& why)
{
    Report report;
    if (!FindIgd(why))
        return report;
    // Set before anything is mapped, so Unmap knows which protocol removes whatever this attempt
    // leaves behind.
    method = "UPnP";
    RemoveLeftovers();
    broken = false;
    refused.clear();
    for (const Wish& wish : request.ports) {
        Mapping mapping;
        if (AddUpnp(wish, mapping))
            mappings.push_back(mapping);
        if (broken)
            break;
    }
    // At least one mapped port counts as success; the refused ones are only logged.
    if (mappings.empty()) {
        why = "the UPnP router mapped no port (" + refusal + ")";
        return report;
    }
    LogRefusals();
    char address[40] = {};
    const int r = UPNP_GetExternalIPAddress(igd.urls.controlURL, igd.data.first.servicetype, address);
    if (r == UPNPCOMMAND_SUCCESS)
        report.externalAddress.assign(address, strnlen(address, sizeof address));
    // The external address is reported only when ScopeOf judges it a valid address, whether or not
    // the query succeeded.
    if (ScopeOf(report.externalAddress) == AddressScope::Invalid) {
        Log("The router gave no usable external address; it is ignored.");
        report.externalAddress.clear();
    }
    report.mapped = true;
    report.method = method;
    report.mappings = mappings;
    return report;
}

PortMapper::Worker::NatPmpAnswer PortMapper::Worker::NatPmpRequest(
    int privatePort, int publicPort, std::chrono::seconds lease, natpmpresp_t& answer)
{
    // A private port of 0 makes this a public-address request instead of a mapping request.
    const bool address = privatePort == 0;
    auto ask = [&] {
        return address ? sendpublicaddressrequest(&natpmp.session)
                       : sendnewportmappingrequest(&natpmp.session, NATPMP_PROTOCOL_TCP,
                           static_cast<uint16_t>(privatePort), static_cast<uint16_t>(publicPort),
                           static_cast<uint32_t>(lease.count()));
    };
    if (ask() < 0)
        return NatPmpAnswer::Silent;
    // The deadline bounds the whole request, including any resends the library makes while
    // waiting.
    const auto deadline = Clock::now() + kNatPmpWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return NatPmpAnswer::Silent;
        timeval timeout {};
        getnatpmprequesttimeout(&natpmp.session, &timeout);
        // Waits for the library's own retry timeout or the time left, whichever is shorter; a
        // negative library timeout counts as 0.
        const long long wait = std::min<long long>(
            left.count(), std::max<long long>(0, timeout.tv_sec * 1'000'000LL + timeout.tv_usec));
        timeout.tv_sec = static_cast<time_t>(wait / 1'000'000);
        timeout.tv_usec = static_cast<suseconds_t>(wait % 1'000'000);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(natpmp.session.s, &fds);
        ::select(natpmp.session.s + 1, &fds, nullptr, nullptr, &timeout);
        // Whatever select returned, this call decides whether there is an answer, a resend or an
        // error.
        const int r = readnatpmpresponseorretry(&natpmp.session, &answer);
        if (r == NATPMP_TRYAGAIN)
            continue;
        if (r == 0) {
            // Only an answer of the expected type, and for a mapping the same private port,
            // completes this request.
            const bool ours = address ? answer.type == NATPMP_RESPTYPE_PUBLICADDRESS
                                      : answer.type == NATPMP_RESPTYPE_TCPPORTMAPPING
                    && answer.pnu.newportmapping.privateport == privatePort;
            if (ours)
                return NatPmpAnswer::Got;
            // A late answer to an earlier question (a slow router answers
            // each retry): this one's answer is still awaited.
            natpmp.session.has_pending_request = 1;
            continue;
        }
        if (r <= NATPMP_ERR_UNDEFINEDERROR)
            return NatPmpAnswer::Refused; // the router's own result code
        if (r == NATPMP_ERR_WRONGPACKETSOURCE || r == NATPMP_ERR_UNSUPPORTEDVERSION
            || r == NATPMP_ERR_UNSUPPORTEDOPCODE)
            continue; // not the gateway's, or not readable: ignored
        return NatPmpAnswer::Silent;
    }
}

PortMapper::Report PortMapper::Worker::MapWithNatPmp(std::string& why)
{
    Report report;
    // Any session left by an earlier attempt is closed before a fresh one is opened.
    if (natpmp.open) {
        closenatpmp(&natpmp.session);
        natpmp.open = false;
    }
    if (!request.rootDescUrl.empty()) {
        // A given root description URL limits mapping to that UPnP device, so NAT-PMP is not
        // tried.
        why = "no NAT-PMP router tried";
        return report;
    }
    // libnatpmp talks to the default gateway only, and takes answers from it alone.
    if (initnatpmp(&natpmp.session, 0, 0) < 0) {
        why = "no NAT-PMP router (no default gateway)";
        return report;
    }
    natpmp.open = true;
    natpmpresp_t answer {};
    // The public-address request comes first; a router that does not answer it is not used for
    // mapping.
    if (NatPmpRequest(0, 0, {}, answer) != NatPmpAnswer::Got) {
        why = "no NAT-PMP router answered";
        return report;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, text, sizeof text);
    method = "NAT-PMP";
    refused.clear();
    for (const Wish& wish : request.ports) {
        natpmpresp_t mapped {};
        // Each port asks for the same external number as its internal one.
        const NatPmpAnswer got = NatPmpRequest(wish.port, wish.port, request.lease, mapped);
        if (got != NatPmpAnswer::Got) {
            refusal = got == NatPmpAnswer::Silent ? "no answer" : "refused";
            refused.push_back(std::to_string(wish.port));
            // A silent router ends the attempt; a refusal only skips this port.
            if (got == NatPmpAnswer::Silent)
                break;
            continue;
        }
        const int external = mapped.pnu.newportmapping.mappedpublicport;
        // A movable port accepts whatever external number it gets. An unmovable one given another
        // number is released with lease 0 and is recorded neither as mapped nor as refused.
        if (!wish.movable && external != wish.port) {
            // A passive port must keep its number: given back.
            natpmpresp_t ignored {};
            NatPmpRequest(wish.port, 0, std::chrono::seconds(0), ignored);
            continue;
        }
        // The lease is the lifetime the router granted, which ScheduleRenewal halves.
        mappings.push_back({ wish.port, external, std::chrono::seconds(mapped.pnu.newportmapping.lifetime) });
    }
    if (mappings.empty()) {
        why = "the NAT-PMP router mapped no port (" + refusal + ")";
        return report;
    }
    LogRefusals();
    report.mapped = true;
    report.method = method;
    report.externalAddress = text;
    report.mappings = mappings;
    return report;
}

void PortMapper::Worker::Unmap()
{
    // Cleared first, so nothing is renewed once removal has begun.
    renewAt.reset();
    // Mappings are removed only by the protocol that made them, and only while its router
    // connection is still held.
    if (method == "UPnP" && igd.found) {
        for (const Mapping& m : mappings) {
            const std::string ext = std::to_string(m.externalPort);
            UPNP_DeletePortMapping(
                igd.urls.controlURL, igd.data.first.servicetype, ext.c_str(), "TCP", nullptr);
        }
    } else if (method == "NAT-PMP" && natpmp.open) {
        for (const Mapping& m : mappings) {
            natpmpresp_t ignored {};
            if (NatPmpRequest(m.internalPort, 0, std::chrono::seconds(0), ignored) == NatPmpAnswer::Silent)
                break; // a silent router: the leases run out by themselves
        }
    }
    // State is reset whatever the router answered, so the next Map starts empty.
    mappings.clear();
    method.clear();
    igd.Reset();
    if (natpmp.open) {
        closenatpmp(&natpmp.session);
        natpmp.open = false;
    }
}

PortMapper::PortMapper()
    : worker_(std::make_shared<Worker>())
{
    worker_->receiver = &receiver_;
    worker_->owner = this;
    // The thread holds its own copy of the shared Worker, so the Worker stays alive if the thread
    // is detached.
    thread_ = std::thread([worker = worker_] { worker->Run(); });
}

PortMapper::~PortMapper()
{
    // The future is taken before Quit is queued, so the wait below sees done whenever it is set.
    std::future<void> finished = worker_->done.get_future();
    {
        std::lock_guard lock(worker_->mutex);
        // Cleared in the same locked step as queuing Quit, so no result or log line is posted to
        // the mapper from then on.
        worker_->receiver = nullptr;
        worker_->orders.push_back({ Worker::Command::Quit, {}, 0 });
    }
    worker_->wake.notify_all();
    // The mappings go before the program does; a router that keeps the
    // worker longer than that is left to let the leases run out.
    if (finished.wait_for(kQuitWait) == std::future_status::ready)
        thread_.join();
    else
        thread_.detach();
}

void PortMapper::Start(Request request)
{
    // QUILLSHARE_TEST_ROUTER_URL fills in the root description URL only when the request has none.
    // The lease override needs a URL and is clamped to 1–3600 s, so 0 or unreadable text becomes
    // 1.
    if (request.rootDescUrl.empty()) {
        if (const char* url = std::getenv("QUILLSHARE_TEST_ROUTER_URL"); url && *url)
            request.rootDescUrl = url;
        // Tests only, with the stand-in: a lease of a few seconds, to see it renewed.
        if (const char* lease = std::getenv("QUILLSHARE_TEST_ROUTER_LEASE");
            lease && *lease && !request.rootDescUrl.empty())
            request.lease = std::chrono::seconds(std::clamp(std::atoi(lease), 1, 3600));
    }
    {
        std::lock_guard lock(worker_->mutex);
        // The generation is bumped under the lock and travels with the order, and Deliver compares
        // it with generation_.
        worker_->orders.push_back({ Worker::Command::Start, std::move(request), ++generation_ });
    }
    worker_->wake.notify_all();
}

void PortMapper::Stop()
{
    {
        std::lock_guard lock(worker_->mutex);
        // Bumping the generation makes Deliver drop any report still on its way from the previous
        // Start.
        ++generation_;
        worker_->orders.push_back({ Worker::Command::Stop, {}, 0 });
    }
    worker_->wake.notify_all();
}

void PortMapper::Deliver(unsigned generation, const Report& report)
{
    // Runs on the receiver's thread; a stale generation or a missing handler drops the report.
    if (generation != generation_ || !OnReport)
        return;
    OnReport(report);
}

std::string PortMapper::UrlHost(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string PortMapper::DefaultGateway()
{
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line is the heading, so it is read and discarded before the loop.
    std::getline(routes, line); // the heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags;
        if (!(fields >> interface >> destination >> gateway >> flags))
            continue;
        constexpr unsigned long kGatewayFlag = 0x2;
        // A default route has an all-zero destination and the gateway flag set; any other line is
        // skipped.
        if (destination != "00000000" || !(std::strtoul(flags.c_str(), nullptr, 16) & kGatewayFlag))
            continue;
        in_addr address {};
        // The column is the address's in-memory value in hex, so it goes straight into s_addr. The
        // first default route wins; an unreadable file or no such route gives an empty string.
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text))
            return text;
    }
    return {};
}

} // namespace quill
