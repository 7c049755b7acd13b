/*
 * Turns the server's command-line arguments into a ServerOptions and builds its usage text, both
 * from one table of options. Each table entry holds the option's spelling, its value placeholder,
 * its required-choice group, its help text and a function that checks and stores the value.
 * Parsing looks each argument up in the table and calls that function. It then checks that every
 * required choice was met and applies the rules that span options: a non-empty password, an
 * existing folder, and certificate and key given together. The synopsis and option list come from
 * the same table, so a new entry changes parsing and help alike.
 */
#include "ServerOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "SocketApi.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quill::cli {

namespace {

// Accepts only 1 to 9 decimal digits, with no sign or spaces, so std::stol can never overflow or
// throw here. Leading zeros pass: "0080" gives 80. The result must not exceed max: "65536" with
// max 65535 writes 65536 to out but returns false.
bool ParseNumber(const std::string& text, long max, long& out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stol(text);
    return out <= max;
}

// The first line of the file, without its line end.
std::optional<std::string> ReadPasswordFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A first line longer than the read limit comes back cut. An empty file gives an empty
    // password, which ParseServerOptions rejects later.
    std::string line = file.readLine(4096).toStdString();
    // Strips every trailing \n and \r, so a file saved with CRLF line ends gives the same password
    // as one with LF.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// One option: how it is written, what the usage says of it, and how its
// value is checked and where it goes. `apply` returns false with the
// reason, which the error message puts after the option's name.
struct Option {
    const char* name;
    const char* alias; // another spelling, or nullptr
    const char* valueName; // nullptr: takes no value (a switch; --help ends the parsing)
    // Options sharing a non-zero choice are one required choice: one of
    // them must be given. 0: optional.
    int choice;
    const char* help; // lines after the first go under the first
    // Switches are called with an empty value. For options with a value, a false return stops
    // parsing with "name: reason".
    bool (*apply)(const std::string& value, ServerOptions& into, std::string& reason);
};

// Table order is the order of the synopsis, the option list and the missing-choice check. If an
// option is given twice, the later value overwrites the earlier; --password and --password-file
// likewise overwrite each other.
const Option kOptions[] = {
    { "--dir", nullptr, "DIR", 1, "the folder to share",
        [](const std::string& value, ServerOptions& into, std::string&) {
            into.dir = value; // made absolute once every option is read
            return true;
        } },
    { "--password", nullptr, "PW", 2, "the password visitors type (case matters)",
        [](const std::string& value, ServerOptions& into, std::string&) {
            into.password = value;
            return true;
        } },
    { "--password-file", nullptr, "FILE", 2,
        "read the password from the first line of FILE instead,\n"
        "so it does not show in the process list",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            const auto password = ReadPasswordFile(value);
            if (!password) {
                reason = "cannot read '" + value + "'";
                return false;
            }
            into.password = *password;
            return true;
        } },
    { "--port", nullptr, "PORT", 0, "the port to listen on (default 2121; 0 lets the system choose)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 65535, number)) {
                reason = "invalid port '" + value + "'";
                return false;
            }
            // The port is rebuilt from the parsed number, so "0080" is stored as "80" and "0"
            // stays "0".
            into.port = std::to_string(number);
            return true;
        } },
    { "--address", nullptr, "ADDR", 0, "the local address to listen on (default 0.0.0.0, every one)",
        [](const std::string& value, ServerOptions& into, std::string&) {
            into.address = value;
            return true;
        } },
    { "--allow", nullptr, "RIGHTS", 0,
        "what visitors may change, comma-separated, any case:\n"
        "CreateDir, DeleteDir, Upload, DeleteFiles, Rename, or all / none\n"
        "(default none: download and list only)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            // On failure nothing is stored, and reason carries whatever ParseAccessRights wrote
            // into it.
            const auto rights = ParseAccessRights(value, reason);
            if (rights)
                into.rights = *rights;
            return rights.has_value();
        } },
    { "--max-clients", nullptr, "N", 0, "at most N connections at a time (default 0: no limit)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 1000000, number)) {
                reason = "not a count '" + value + "'";
                return false;
            }
            into.maxClients = static_cast<int>(number);
            return true;
        } },
    { "--block-size", nullptr, "BYTES", 0, "bytes per transfer block, 512 to 16777216 (default 65536)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            // 16 << 20 is 16777216, the upper bound the help states. The separate check rejects
            // anything below 512, including 0.
            if (!ParseNumber(value, 16 << 20, number) || number < 512) {
                reason = "not a size from 512 to 16777216 '" + value + "'";
                return false;
            }
            into.blockSize = static_cast<int>(number);
            return true;
        } },
    { "--max-per-address", nullptr, "N", 0,
        "at most N connections at a time from one address (default 50; 0: no limit)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 1000000, number)) {
                reason = "not a count '" + value + "'";
                return false;
            }
            into.maxPerAddress = static_cast<int>(number);
            return true;
        } },
    { "--idle-timeout", nullptr, "SECONDS", 0,
        "close a logged-in visitor who sends no command for this long\n(default 300; 0: never)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 1000000, number)) {
                reason = "not a number of seconds '" + value + "'";
                return false;
            }
            into.idleTimeout = static_cast<int>(number);
            return true;
        } },
    { "--tls", nullptr, "MODE", 0,
        "TLS (AUTH TLS): off, on (offered, the default) or required\n"
        "(no login and no transfer in clear)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            // The match is exact and case-sensitive, unlike --allow: "On" is rejected.
            if (value == "off")
                into.tls = ServerOptions::Tls::Off;
            else if (value == "on")
                into.tls = ServerOptions::Tls::On;
            else if (value == "required")
                into.tls = ServerOptions::Tls::Required;
            else {
                reason = "not off, on or required '" + value + "'";
                return false;
            }
            return true;
        } },
    { "--tls-cert", nullptr, "FILE", 0,
        "the server's certificate (PEM), with --tls-key; without them\n"
        "a certificate is made on the first start and kept",
        [](const std::string& value, ServerOptions& into, std::string&) {
            into.tlsCert = value;
            return true;
        } },
    { "--tls-key", nullptr, "FILE", 0, "the certificate's private key (PEM)",
        [](const std::string& value, ServerOptions& into, std::string&) {
            into.tlsKey = value;
            return true;
        } },
    { "--http-port", nullptr, "PORT", 0,
        "also share the folder on the web, on this port (off unless given;\n0 lets the system choose)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 65535, number)) {
                reason = "invalid port '" + value + "'";
                return false;
            }
            into.httpPort = static_cast<int>(number);
            return true;
        } },
    { "--https-port", nullptr, "PORT", 0,
        "also share the folder on the web over HTTPS, on this port, with the\n"
        "server's certificate (off unless given; 0 lets the system choose)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 65535, number)) {
                reason = "invalid port '" + value + "'";
                return false;
            }
            into.httpsPort = static_cast<int>(number);
            return true;
        } },
    { "--login-timeout", nullptr, "SECONDS", 0,
        "close a visitor who has not logged in this long after connecting\n(default 60; 0: never)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            long number = 0;
            if (!ParseNumber(value, 1000000, number)) {
                reason = "not a number of seconds '" + value + "'";
                return false;
            }
            into.loginTimeout = static_cast<int>(number);
            return true;
        } },
    { "--no-announce", nullptr, nullptr, 0,
        "do not announce the share on the local network (by default it is,\n"
        "with DNS-SD through the Avahi daemon, so file managers list it)",
        [](const std::string&, ServerOptions& into, std::string&) {
            into.announce = false;
            return true;
        } },
    { "--passive-ports", nullptr, "LOW-HIGH", 0,
        "the ports passive transfers use, both included (default 61000-61049,\n"
        "which a home router can forward; any: whatever port is free)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            if (value == "any") {
                // An empty range, which ServerOptions treats as 0, 0: any free port.
                into.passivePorts = {};
                return true;
            }
            // Splits at the first dash: "61000-61049" gives low 61000 and high 61049. "61000-"
            // fails because its high part is empty, "1023-2000" fails because low is under 1024,
            // and "5000-5000" passes as a single port.
            const auto dash = value.find('-');
            long low = 0, high = 0;
            if (dash == std::string::npos || !ParseNumber(value.substr(0, dash), 65535, low)
                || !ParseNumber(value.substr(dash + 1), 65535, high) || low < 1024 || high < low) {
                reason = "not a range LOW-HIGH of ports from 1024 to 65535 '" + value + "'";
                return false;
            }
            into.passivePorts = { static_cast<int>(low), static_cast<int>(high) };
            return true;
        } },
    { "--public-address", nullptr, "ADDR", 0,
        "the IPv4 address PASV names to visitors from outside the private\n"
        "networks (default: the one the router reports with --internet)",
        [](const std::string& value, ServerOptions& into, std::string& reason) {
            // Only a numeric address that decodes to exactly four bytes passes, so an IPv6 address
            // or a host name is refused.
            if (sockapi::NumericAddressBytes(value).size() != 4) {
                reason = "not a numeric IPv4 address '" + value + "'";
                return false;
            }
            into.publicAddress = value;
            return true;
        } },
    { "--internet", nullptr, nullptr, 0,
        "ask the home router (UPnP, else NAT-PMP) to forward the FTP port, the\n"
        "passive ports and the web ports here while the server runs (off unless given)",
        [](const std::string&, ServerOptions& into, std::string&) {
            into.internet = true;
            return true;
        } },
    { "--qr", nullptr, nullptr, 0,
        "also print the link for a friend as a QR code, for a phone's camera\n"
        "(the web link when the folder is on the web; again when it changes)",
        [](const std::string&, ServerOptions& into, std::string&) {
            into.qr = true;
            return true;
        } },
    { "--help", "-h", nullptr, 0, "this text",
        [](const std::string&, ServerOptions& into, std::string&) {
            // ParseServerOptions returns as soon as this is set, before the required choices are
            // checked, so "--help" works on its own.
            into.help = true;
            return true;
        } },
};

const char* const kProgram = "quillshare-server";
// The synopsis's optional part wraps before this column.
const std::size_t kUsageWidth = 100;
// Where the help texts of the option list start.
const std::size_t kHelpColumn = 24;

// A linear search on exact spelling, matching the name or the alias. A form such as "--port=21"
// matches nothing and is reported as an unknown option.
const Option* FindOption(const std::string& name)
{
    const auto found = std::find_if(std::begin(kOptions), std::end(kOptions),
        [&](const Option& o) { return name == o.name || (o.alias && name == o.alias); });
    return found == std::end(kOptions) ? nullptr : found;
}

std::string WithValue(const Option& option)
{
    return option.valueName ? std::string(option.name) + " " + option.valueName : std::string(option.name);
}

// The options of one required choice, in table order.
std::vector<const Option*> Choice(int choice)
{
    std::vector<const Option*> members;
    for (const Option& option : kOptions) {
        if (option.choice == choice)
            members.push_back(&option);
    }
    return members;
}

// The required choices, in the order of their first option.
std::vector<int> Choices()
{
    std::vector<int> choices;
    for (const Option& option : kOptions) {
        if (option.choice != 0 && std::find(choices.begin(), choices.end(), option.choice) == choices.end())
            choices.push_back(option.choice);
    }
    return choices;
}

// "usage: quillshare-server" with the required options on the first line
// ("--dir DIR", "(--a A | --b B)") and the optional ones below, in brackets.
std::string Synopsis()
{
    const std::string head = std::string("usage: ") + kProgram + " ";
    std::string text = head;
    for (const int choice : Choices()) {
        const std::vector<const Option*> members = Choice(choice);
        std::string item;
        for (const Option* member : members)
            item += (item.empty() ? "" : " | ") + WithValue(*member);
        // Items are joined by single spaces, and a choice with several members goes in
        // parentheses: "usage: quillshare-server --dir DIR (--password PW | --password-file
        // FILE)".
        text += (text.size() > head.size() ? " " : "") + (members.size() > 1 ? "(" + item + ")" : item);
    }
    std::string line;
    for (const Option& option : kOptions) {
        // Required options are already on the first line, and --help is left out of the bracketed
        // list.
        if (option.choice != 0 || option.name == std::string_view("--help"))
            continue;
        const std::string item = "[" + WithValue(option) + "]";
        // Starts a new indented line when the next item would pass kUsageWidth, counting the
        // head's indent. The first item on a line is always placed, even if it alone is wider.
        if (!line.empty() && head.size() + line.size() + 1 + item.size() > kUsageWidth) {
            text += "\n" + std::string(head.size(), ' ') + line;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    if (!line.empty())
        text += "\n" + std::string(head.size(), ' ') + line;
    return text + "\n";
}

// "  --dir DIR             the folder to share", a help text of several
// lines continuing under its first.
std::string OptionList()
{
    std::string text;
    for (const Option& option : kOptions) {
        std::string left = "  " + WithValue(option);
        // Pads to kHelpColumn, or to two spaces past a longer left part. "  --max-per-address N"
        // has 21 characters and is padded to 24, while "  --passive-ports LOW-HIGH" has 26 and its
        // help starts at 28.
        left.resize(std::max(kHelpColumn, left.size() + 2), ' ');
        std::string help = option.help;
        // Indents each continuation line to kHelpColumn. The next search starts after the inserted
        // spaces, which hold no newline, so each break is indented once.
        for (std::size_t pos = help.find('\n'); pos != std::string::npos; pos = help.find('\n', pos + 1))
            help.insert(pos + 1, kHelpColumn, ' ');
        text += left + help + "\n";
    }
    return text;
}

} // namespace

std::string UsageText()
{
    return Synopsis()
        + "\n"
          "Shares the folder DIR over FTP. Any user name with the password logs in;\n"
          "visitors stay inside DIR.\n"
          "\n"
        + OptionList()
        + "\n"
          "Example:\n"
          "  quillshare-server --dir ~/Public --password-file ~/.quillshare-pw --allow Upload,CreateDir\n"
          "\n"
          "SIGINT or SIGTERM stops the server.\n";
}

// Processes the arguments strictly left to right. The first failure ends parsing, with one message
// in error.
std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args, std::string& error)
{
    ServerOptions options;
    std::vector<int> given; // the required choices met
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const Option* option = FindOption(name);
        if (!option) {
            error = "unknown option '" + name + "'";
            return std::nullopt;
        }
        // Switches consume no following argument, and their apply functions cannot fail. Options
        // applied before --help stay set, and arguments after it are never looked at.
        if (!option->valueName) {
            option->apply(std::string(), options, error);
            if (options.help)
                return options;
            continue;
        }
        if (i + 1 >= args.size()) {
            error = name + ": needs a value";
            return std::nullopt;
        }
        std::string reason;
        // The value is taken as it stands, even if it looks like an option: "--password --dir"
        // makes "--dir" the password.
        if (!option->apply(args[++i], options, reason)) {
            error = name + ": " + reason;
            return std::nullopt;
        }
        // Only valued options record their choice, and 0 is recorded too. That is harmless,
        // because Choices never returns 0.
        given.push_back(option->choice);
    }
    // Reports only the first unmet choice in table order, as "--dir: missing" or "--password or
    // --password-file: missing".
    for (const int choice : Choices()) {
        if (std::find(given.begin(), given.end(), choice) != given.end())
            continue;
        std::string names;
        for (const Option* member : Choice(choice))
            names += (names.empty() ? "" : " or ") + std::string(member->name);
        error = names + ": missing";
        return std::nullopt;
    }
    // What no single option can tell.
    if (options.password.empty()) {
        error = "--password: the password must not be empty";
        return std::nullopt;
    }
    // QFileInfo resolves a relative path against the current working directory. A path to a file,
    // or to nothing, fails isDir.
    const QFileInfo info(QString::fromStdString(options.dir));
    if (!info.isDir()) {
        error = "--dir: '" + options.dir + "' is not a folder";
        return std::nullopt;
    }
    // cleanPath drops "." and ".." parts and repeated separators, giving the absolute, cleaned
    // form that ServerOptions::dir promises.
    options.dir = QDir::cleanPath(info.absoluteFilePath()).toStdString();
    // Certificate and key are both or neither. The message names whichever of the two is missing.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = options.tlsCert.empty() ? "--tls-cert: missing (--tls-key needs it)"
                                        : "--tls-key: missing (--tls-cert needs it)";
        return std::nullopt;
    }
    return options;
}

} // namespace quill::cli
