/*
 * Publishes a set of DNS-SD services under one name through the Avahi client library, driven by
 * its Qt poll. Announce stores the wanted name, services and scope, then Connect makes a client
 * whose state callback calls Register, which fills one entry group and commits it. The group's
 * callback reports success, or renames on a collision and registers again. Every step goes through
 * SetState, which tells OnChanged, and a dropped bus connection is rebuilt by a zero-delay timer.
 */
#include "ServiceAnnouncer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

namespace quill {

namespace {

// The longest name DNS-SD allows, in bytes.
constexpr std::size_t kNameMax = 63;
// How many other names are tried when this daemon holds the name already
// (another share of this machine, say) before giving up.
constexpr int kLocalRenames = 20;

// Prefix of every failure line, so each one reads as the same kind of message.
const char kNotAnnounced[] = "Not announced on the local network (DNS-SD): ";

std::string Alternative(const std::string& name)
{
    char* other = avahi_alternative_service_name(name.c_str());
    // When Avahi gives no alternative, " #2" is appended, so the name still changes.
    if (!other)
        return name + " #2";
    std::string out(other);
    avahi_free(other);
    return out;
}

} // namespace

std::string AnnouncedName(const std::string& host)
{
    std::string name = "Quillshare on " + host;
    if (name.size() <= kNameMax)
        return name;
    // Example: with "é" (C3 A9) at bytes 62 and 63, name[63] is a continuation byte, end steps
    // back to 62, and the whole "é" is dropped, leaving 62 bytes.
    std::size_t end = kNameMax;
    // Back to the first byte of a character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.resize(end);
    return name;
}

AnnounceScope AnnounceScopeOf(const std::string& address)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        AnnounceScope scope { AVAHI_IF_UNSPEC, AVAHI_PROTO_INET };
        if (v4.s_addr == htonl(INADDR_ANY))
            return scope;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return scope;
        // The first interface holding the address wins; when none does, the interface stays
        // unspecified.
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET
                && reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr) {
                scope.interfaceIndex = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
                break;
            }
        }
        freeifaddrs(list);
        return scope;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6))
            return {}; // IPv4 and IPv6 at once
        AnnounceScope scope { AVAHI_IF_UNSPEC, AVAHI_PROTO_INET6 };
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return scope;
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6
                && std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6)
                    == 0) {
                scope.interfaceIndex = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
                break;
            }
        }
        freeifaddrs(list);
        return scope;
    }
    // Neither form parses (a host name, or empty): interface and protocol both stay unspecified.
    return {}; // empty: every address
}

void ServiceAnnouncer::ClientFree::operator()(AvahiClient* c) const
{
    avahi_client_free(c);
}

void ServiceAnnouncer::GroupFree::operator()(AvahiEntryGroup* g) const
{
    avahi_entry_group_free(g);
}

ServiceAnnouncer::ServiceAnnouncer(std::function<void(const std::string&)> log)
    : log_(std::move(log))
{
    // Single-shot, so start(0) fires once on the next loop turn; the group goes before the client
    // it belongs to, and a new client is made only while services are still wanted.
    reconnect_.setSingleShot(true);
    QObject::connect(&reconnect_, &QTimer::timeout, [this] {
        group_.reset();
        client_.reset();
        if (!services_.empty())
            Connect();
    });
}

ServiceAnnouncer::~ServiceAnnouncer()
{
    // Cleared first, so a state change reached while the group and client are freed notifies
    // nobody.
    OnChanged = nullptr;
    group_.reset();
    client_.reset();
}

void ServiceAnnouncer::Announce(
    const std::string& name, const std::vector<Service>& services, AnnounceScope scope)
{
    // An empty service list means withdraw.
    if (services.empty()) {
        Withdraw();
        return;
    }
    // An identical request is a no-op, which keeps the current state and any renamed name.
    if (name == wantedName_ && services == services_ && scope == scope_)
        return;
    // A name changed for one held elsewhere stays while only the services change.
    if (name != wantedName_)
        name_ = name;
    wantedName_ = name;
    services_ = services;
    scope_ = scope;
    // A pending reconnect will connect by itself with the stored request; otherwise a client whose
    // daemon is not running yet registers from ClientEvent once it runs.
    if (!client_) {
        if (!reconnect_.isActive())
            Connect();
        return;
    }
    // Register resets the group before adding, so the earlier services are replaced rather than
    // added to.
    if (avahi_client_get_state(client_.get()) == AVAHI_CLIENT_S_RUNNING)
        Register(client_.get());
}

void ServiceAnnouncer::Withdraw()
{
    // Stopping the timer keeps a pending reconnect from bringing the client back; clearing the
    // flag lets a later Announce log a missing daemon again.
    reconnect_.stop();
    group_.reset();
    client_.reset();
    services_.clear();
    scope_ = {};
    wantedName_.clear();
    name_.clear();
    notRunningLogged_ = false;
    SetState(State::Off);
}

void ServiceAnnouncer::Connect()
{
    int error = 0;
    // Without a daemon the client waits for one rather than failing; it
    // fails only when there is no system bus to wait on.
    AvahiClient* client
        = avahi_client_new(poll_.Api(), AVAHI_CLIENT_NO_FAIL, &ServiceAnnouncer::ClientEvent, this, &error);
    // client_ stays null and nothing retries, so only a later Announce that differs tries again.
    if (!client) {
        if (error == AVAHI_ERR_NO_DAEMON)
            NotRunning();
        else
            log_(kNotAnnounced + std::string(avahi_strerror(error)) + ".");
        SetState(State::Waiting);
        return;
    }
    client_.reset(client);
}

void ServiceAnnouncer::NotRunning()
{
    // Logged once, until Withdraw clears the flag.
    if (!std::exchange(notRunningLogged_, true))
        log_(kNotAnnounced + std::string("the Avahi daemon is not running."));
}

// The client calls this from avahi_client_new already, before client_ is
// set: only `client` is used here.
void ServiceAnnouncer::ClientEvent(AvahiClient* client, AvahiClientState state, void* self)
{
    auto* me = static_cast<ServiceAnnouncer*>(self);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        me->Register(client);
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)naming its host: the services go out again once
        // it runs.
        if (me->group_)
            avahi_entry_group_reset(me->group_.get());
        me->SetState(State::Waiting);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // No daemon, or it went: its groups went with it.
        me->group_.reset();
        me->NotRunning();
        me->SetState(State::Waiting);
        break;
    case AVAHI_CLIENT_FAILURE:
        me->group_.reset();
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The bus dropped the client: a new one, on the next turn.
            me->reconnect_.start(0);
            me->SetState(State::Waiting);
        } else {
            // The client is kept, so Announce does not connect again; only Withdraw and then
            // Announce do.
            me->log_(kNotAnnounced + std::string(avahi_strerror(avahi_client_errno(client))) + ".");
            me->SetState(State::Failed);
        }
        break;
    }
}

void ServiceAnnouncer::Register(AvahiClient* client)
{
    // Nothing wanted: no group is made.
    if (services_.empty())
        return;
    if (!group_) {
        // One group per client, kept across registrations; it is dropped whenever the client or
        // the daemon goes.
        group_.reset(avahi_entry_group_new(client, &ServiceAnnouncer::GroupEvent, this));
        if (!group_) {
            log_(kNotAnnounced + std::string(avahi_strerror(avahi_client_errno(client))) + ".");
            SetState(State::Failed);
            return;
        }
    }
    // Each attempt resets the group and adds every service under name_; a local collision renames
    // and retries, at most kLocalRenames times, after which the collision is logged as a failure.
    for (int attempt = 0;; ++attempt) {
        avahi_entry_group_reset(group_.get());
        int result = AVAHI_OK;
        for (const Service& service : services_) {
            // The TXT list is built for each service and freed right after its add, whatever the
            // result.
            AvahiStringList* txt = nullptr;
            for (const std::string& item : service.txt)
                txt = avahi_string_list_add(txt, item.c_str());
            result = avahi_entry_group_add_service_strlst(group_.get(), scope_.interfaceIndex,
                scope_.protocol, static_cast<AvahiPublishFlags>(0), name_.c_str(), service.type.c_str(),
                nullptr, nullptr, static_cast<uint16_t>(service.port), txt);
            avahi_string_list_free(txt);
            // The first service the daemon refuses stops the loop, and result keeps its error.
            if (result < 0)
                break;
        }
        if (result == AVAHI_ERR_COLLISION && attempt < kLocalRenames) {
            // This daemon announces the name already (for another program).
            name_ = Alternative(name_);
            continue;
        }
        // Committed only when every service was added; the daemon then answers through GroupEvent.
        if (result >= 0)
            result = avahi_entry_group_commit(group_.get());
        if (result < 0) {
            log_(kNotAnnounced + std::string(avahi_strerror(result)) + ".");
            SetState(State::Failed);
            return;
        }
        break;
    }
    // Stays Registering until the group reports ESTABLISHED.
    SetState(State::Registering);
}

void ServiceAnnouncer::GroupEvent(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self)
{
    auto* me = static_cast<ServiceAnnouncer*>(self);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        me->SetState(State::Announced);
        me->log_("Announced on the local network (DNS-SD) as \"" + me->name_ + "\".");
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another machine holds the name: the next one, as Avahi names them.
        me->name_ = Alternative(me->name_);
        // Register goes through the group's own client; it resets the group and publishes every
        // service under the new name.
        me->Register(avahi_entry_group_get_client(group));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        // The group gives no error of its own, so the text comes from its client's last error.
        me->log_(kNotAnnounced
            + std::string(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))) + ".");
        me->SetState(State::Failed);
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void ServiceAnnouncer::SetState(State state)
{
    // Notifies even when the state is unchanged, so a rename made just before reaches OnChanged
    // with it.
    state_ = state;
    if (OnChanged)
        OnChanged();
}

} // namespace quill
