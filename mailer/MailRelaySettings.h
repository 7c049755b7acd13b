// Where the link mailer sends through: the relay, its account and the fixed
// sender address. Our own relay is built in; a [mailrelay] section of the
// settings file overrides any of it, so a user can send through their own.
#pragma once

#include <QString>

#include <functional>

namespace quill {

// How the connection to the relay is protected.
enum class MailRelaySecurity {
    Opportunistic, // STARTTLS when the relay offers it, plain otherwise
    StartTls, // STARTTLS or no sending at all
    ImplicitTls, // TLS from the first byte (the "smtps" port, usually 465)
};

struct MailRelaySettings {
    QString Host = QStringLiteral("mail.quillshare.example");
    int Port = 25;
    QString User = QStringLiteral("Quillshare"); // empty: the relay takes mail without a login
    QString Password = QStringLiteral("quill");
    QString From = QStringLiteral("link@quillshare.example"); // envelope sender and From header
    MailRelaySecurity Security = MailRelaySecurity::Opportunistic;
    QString CaFile; // an extra trusted certificate file (PEM) for a relay with a private certificate
};

// True when the relay is one the user set up; false for the built-in
// placeholder, which names no host that resolves.
bool IsOwnRelay(const MailRelaySettings& relay);

// Security: the host goes into a URL, so it may hold only the characters of
// a host name or an address (letters, digits, ".", "-", "_", ":").
bool IsPlainHostName(const QString& host);

// The word of the Security key for a protection: "auto", "starttls" or "tls".
QString MailRelaySecurityWord(MailRelaySecurity security);

// Reads a settings value: (section, key, default) -> the stored text or the default.
using SettingsLookup = std::function<QString(QString section, QString key, QString def)>;

// The settings section read by ReadMailRelaySettings.
inline constexpr const char* kMailRelaySection = "mailrelay";

// The built-in relay with the keys Host, Port, User, Password, From, Security
// ("auto", "starttls" or "tls") and CaFile of section "mailrelay" laid over it.
// A port that is no number from 1 to 65535, or an unknown Security word, keeps
// the built-in value.
MailRelaySettings ReadMailRelaySettings(const SettingsLookup& lookup);

// Writes a settings value: (section, key, value); may raise when the value
// cannot be stored.
using SettingsStore = std::function<void(QString section, QString key, QString value)>;

// Writes Host, Port, Security, User, Password and From of section
// "mailrelay" (CaFile is left as it is), so that ReadMailRelaySettings reads
// them back. An empty host returns to the built-in relay.
void WriteMailRelaySettings(const MailRelaySettings& relay, const SettingsStore& store);

} // namespace quill
