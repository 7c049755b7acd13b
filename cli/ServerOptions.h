// Command-line options of quillshare-server.
#pragma once

#include "AccessRights.h"
#include "Share.h"

#include <optional>
#include <string>
#include <vector>

namespace quill::cli {

struct ServerOptions {
    std::string dir; // absolute and cleaned
    std::string password; // compared exactly
    std::string port = "2121";
    std::string address = "0.0.0.0";
    AccessRights rights; // none by default: download and list only
    int maxClients = 0; // 0: no limit
    int blockSize = 65536; // bytes per transfer block
    int maxPerAddress = 50; // connections at a time from one address; 0: no limit
    int idleTimeout = 300; // seconds a logged-in visitor may send nothing; 0: no limit
    // TLS (AUTH TLS): off, on (offered, the default) or required (no login
    // and no transfer in clear).
    enum class Tls { Off, On, Required } tls = Tls::On;
    std::string tlsCert; // the owner's certificate and key files; both or neither
    std::string tlsKey;
    std::optional<int> httpPort; // web access: off unless given; 0 lets the system choose
    std::optional<int> httpsPort; // the same over HTTPS, with the FTP side's certificate
    int loginTimeout = 60; // seconds a visitor has to log in; 0: no limit
    bool announce = true; // announced on the local network (DNS-SD); --no-announce: not
    // The ports PASV and EPSV choose from (0, 0: any free port).
    Share::Settings::PortRange passivePorts = Share::Settings::kDefaultPassivePorts;
    std::string publicAddress; // named by PASV to visitors from outside; empty: the router's, if any
    bool internet = false; // map the ports on the home router
    bool qr = false; // --qr: the friend's link as a QR code in the terminal too
    bool help = false; // --help: print the usage and stop
};

// Parses the arguments after the program name. Returns nothing and sets
// `error` to a one-line reason naming the option when they are missing or
// malformed.
std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args, std::string& error);

std::string UsageText();

} // namespace quill::cli
