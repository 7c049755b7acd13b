// The links a share gives: which ones work on this network only, which
// reach it from the internet, and the one a friend is handed.
#include "AddressScope.h"
#include "Share.h"

#include <algorithm>

namespace quill {

namespace {

std::string Bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string WebLink(const char* scheme, const std::string& host, int port)
{
    return port > 0 ? std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" : std::string();
}

// Whether the listener takes IPv6 visitors on every address.
bool ListensOnEveryIPv6Address(const std::string& address)
{
    return address == "::";
}

} // namespace

std::string Share::LinkSet::Friend() const
{
    if (!https.empty())
        return https;
    if (!http.empty())
        return http;
    return ftp;
}

std::string Share::Links::Friend() const
{
    return internet.empty() ? LinkSet::Friend() : internet.front().Friend();
}

Share::Links Share::LinksOf(const LinkFacts& facts)
{
    Links links;
    const std::string host = LinkHost(facts.listenAddress, facts.ipv4);
    links.ftp = FtpLink(host, facts.ftpPort);
    const std::string webHost = host.empty() ? "127.0.0.1" : host;
    links.http = WebLink("http", webHost, facts.httpPort);
    links.https = WebLink("https", webHost, facts.httpsPort);
    links.homeOnly = ScopeOf(host) != AddressScope::Public;

    // Through the router: only an address a friend outside can reach is
    // ever named, whatever the router reported.
    const RouterReach& reach = facts.reach;
    const bool mapped = reach.state == RouterReach::State::Mapped;
    const bool external = ScopeOf(reach.externalAddress) == AddressScope::Public;
    if (mapped && external) {
        const std::string outside = Bracketed(reach.externalAddress);
        LinkSet set;
        if (reach.ftpPort > 0)
            set.ftp = FtpLink(outside, std::to_string(reach.ftpPort));
        set.http = WebLink("http", outside, reach.httpPort);
        set.https = WebLink("https", outside, reach.httpsPort);
        if (!set.Friend().empty())
            links.internet.push_back(set);
    } else if (reach.state == RouterReach::State::NotPublic || (mapped && !external)) {
        links.notice = "A friend outside cannot reach this share through this router: its address on the "
                       "internet side"
            + (reach.externalAddress.empty() ? std::string() : " (" + reach.externalAddress + ")")
            + " is itself a private or shared one (a carrier's NAT, most likely). The links work on this "
              "network only.";
    }

    // A global IPv6 address needs no mapping, when the share listens on it.
    if (links.homeOnly && ListensOnEveryIPv6Address(facts.listenAddress)) {
        const auto global = std::find_if(facts.ipv6.begin(), facts.ipv6.end(),
            [](const std::string& a) { return ScopeOf(a) == AddressScope::Public; });
        if (global != facts.ipv6.end()) {
            const std::string v6 = Bracketed(*global);
            links.internet.push_back({ FtpLink(v6, facts.ftpPort), WebLink("http", v6, facts.httpPort),
                WebLink("https", v6, facts.httpsPort) });
        }
    }
    return links;
}

} // namespace quill
