// The share announced on the local network with DNS-SD, through the system's
// Avahi daemon, so that file managers list it: one name, several services
// (FTP, web, WebDAV), each on its port with its TXT record.
//
// It runs on the thread's Qt event loop (AvahiQtPoll). Without a daemon it
// writes one log line and does nothing else; the client library keeps
// watching the system bus, and when the daemon starts (or restarts), the
// services are announced again. A name another machine holds already is
// changed as Avahi changes names ("Quillshare on HOST #2", …) and the
// services go out under the new one.
#pragma once

#include "AvahiQtPoll.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill {

// "Quillshare on HOST", cut to the 63 bytes a DNS-SD name may have (on a
// UTF-8 character boundary).
std::string AnnouncedName(const std::string& host);

// Where a server listening on `address` is announced: on the interface that
// holds the address (every one for "0.0.0.0", "::" or an address no
// interface holds), over IPv4 for an IPv4 address and over IPv6 for an IPv6
// one ("::" both), so that nobody finds an address the server does not
// answer on.
struct AnnounceScope {
    AvahiIfIndex interfaceIndex = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    bool operator==(const AnnounceScope&) const = default;
};
AnnounceScope AnnounceScopeOf(const std::string& address);

class ServiceAnnouncer {
public:
    struct Service {
        std::string type; // "_ftp._tcp"
        int port = 0;
        std::vector<std::string> txt; // "path=/"
        bool operator==(const Service&) const = default;
    };

    enum class State {
        Off, // nothing asked for, or withdrawn
        Waiting, // no daemon (yet), or it is registering its host name
        Registering, // handed to the daemon, which checks the name is free
        Announced,
        Failed, // the daemon refused the services (the log says why)
    };

    // Each line it writes goes to `log`.
    explicit ServiceAnnouncer(std::function<void(const std::string&)> log);
    ~ServiceAnnouncer();
    ServiceAnnouncer(const ServiceAnnouncer&) = delete;
    ServiceAnnouncer& operator=(const ServiceAnnouncer&) = delete;

    // Announces `services` under `name` in `scope`; what was announced
    // before is withdrawn first when anything differs. Returns at once: the
    // daemon answers on the event loop.
    void Announce(const std::string& name, const std::vector<Service>& services, AnnounceScope scope = {});
    // Withdraws every service and lets go of the daemon.
    void Withdraw();

    State CurrentState() const { return state_; }
    // The name in use, after any change for a name held elsewhere.
    const std::string& Name() const { return name_; }
    // Told when CurrentState() or Name() changes.
    std::function<void()> OnChanged;

private:
    struct ClientFree {
        void operator()(AvahiClient* c) const;
    };
    struct GroupFree {
        void operator()(AvahiEntryGroup* g) const;
    };

    static void ClientEvent(AvahiClient* client, AvahiClientState state, void* self);
    static void GroupEvent(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    void Connect();
    void Register(AvahiClient* client);
    void SetState(State state);
    void NotRunning();

    std::function<void(const std::string&)> log_;
    std::string wantedName_;
    std::string name_;
    std::vector<Service> services_;
    AnnounceScope scope_;
    State state_ = State::Off;
    bool notRunningLogged_ = false;
    // The poll outlives the client, the client its group.
    AvahiQtPoll poll_;
    std::unique_ptr<AvahiClient, ClientFree> client_;
    std::unique_ptr<AvahiEntryGroup, GroupFree> group_;
    // A client the bus dropped is made again from here, never from inside
    // its own callback.
    QTimer reconnect_;
};

} // namespace quill
