// Port mapping on the home router: the share's ports are forwarded to this
// machine for as long as it runs, with UPnP IGD (libminiupnpc) or, when no
// UPnP router answers, NAT-PMP (libnatpmp).
//
// Every call to the router runs on a worker thread of its own, with a
// bounded wait; what it learns is posted back to the thread that made the
// mapper (its event loop), where OnReport and OnLog are called. The worker
// owns nothing of that thread's. Whatever answers from the network is
// untrusted: only the default gateway is believed, and a malformed or
// silent reply is logged and ignored.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quill {

class PortMapper {
public:
    // A port of this machine (TCP) to be reached from outside.
    struct Wish {
        int port = 0;
        std::string what; // shown in the mapping's description: "FTP", "web"...
        // Whether the router may forward another external port to it when
        // its own is taken (a passive port may not: PASV names its number).
        bool movable = true;
    };
    struct Request {
        std::vector<Wish> ports;
        std::string host; // each description reads "Quillshare on HOST (what)"
        std::chrono::seconds lease { 3600 };
        std::chrono::milliseconds discoveryWait { 1500 };
        // Tests only: a stand-in router's root description URL, used
        // instead of discovery and the default-gateway check. Read from
        // the environment variable QUILLSHARE_TEST_ROUTER_URL when empty
        // (with it, QUILLSHARE_TEST_ROUTER_LEASE may shorten the lease).
        std::string rootDescUrl;
    };
    struct Mapping {
        int internalPort = 0;
        int externalPort = 0;
        std::chrono::seconds lease { 0 }; // 0: permanent, removed at stop all the same
    };
    struct Report {
        bool mapped = false;
        std::string method; // "UPnP" or "NAT-PMP"
        std::string externalAddress;
        std::vector<Mapping> mappings;
        std::string reason; // why nothing was mapped
    };

    PortMapper();
    // Removes every mapping first, waiting a bounded time for the router.
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Maps the ports (what an earlier Start mapped is removed first) and
    // keeps them renewed until Stop; returns at once.
    void Start(Request request);
    // Removes every mapping; returns at once. A report of an earlier Start
    // that arrives later is dropped.
    void Stop();

    // Called on the mapper's thread.
    std::function<void(const Report&)> OnReport;
    std::function<void(const std::string&)> OnLog;

    // The host of a URL ("http://192.168.1.1:5000/x" gives "192.168.1.1";
    // brackets of an IPv6 host removed); empty when there is none.
    static std::string UrlHost(const std::string& url);
    // The IPv4 default gateway of this machine, from the kernel's routing
    // table; empty when there is none.
    static std::string DefaultGateway();

    struct Worker;

private:
    void Deliver(unsigned generation, const Report& report);

    QObject receiver_; // posted results run in its thread, and go with it
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
    unsigned generation_ = 0;
};

} // namespace quill
