/*
 * Converts the mail relay settings to and from the section, key and text values of the settings
 * file, through the lookup and store functions passed in, and checks host names. Reading lays each
 * key over the built-in relay. Where a key is empty, malformed or unknown, the built-in value is
 * kept for the host, port, sender and security.
 */
#include "MailRelaySettings.h"

namespace quill {

QString MailRelaySecurityWord(MailRelaySecurity security)
{
    switch (security) {
    case MailRelaySecurity::StartTls:
        return QStringLiteral("starttls");
    case MailRelaySecurity::ImplicitTls:
        return QStringLiteral("tls");
    case MailRelaySecurity::Opportunistic:
        // Opportunistic, and any value outside the enum, falls through to "auto".
        break;
    }
    return QStringLiteral("auto");
}

// Security: the host goes into a URL, so it may hold only the characters of
// a host name or an address; "user@", a path or a second URL cannot slip in.
bool IsPlainHostName(const QString& host)
{
    // An empty host is refused. Otherwise each character must be an ASCII letter, digit, '.', '-',
    // ':' or '_', so "user@host" fails at '@'.
    if (host.isEmpty())
        return false;
    for (const QChar c : host) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
            || c == QLatin1Char('-') || c == QLatin1Char(':') || c == QLatin1Char('_');
        if (!ok)
            return false;
    }
    return true;
}

bool IsOwnRelay(const MailRelaySettings& relay)
{
    // The comparison against a default-built relay's host ignores case, so the built-in name
    // written in capitals still counts as the built-in relay.
    return relay.Host.compare(MailRelaySettings {}.Host, Qt::CaseInsensitive) != 0;
}

MailRelaySettings ReadMailRelaySettings(const SettingsLookup& lookup)
{
    MailRelaySettings relay;
    // Without a lookup function, the built-in relay is returned untouched.
    if (!lookup)
        return relay;
    const QString section = QString::fromLatin1(kMailRelaySection);
    auto read
        = [&](const char* key, const QString& def) { return lookup(section, QString::fromLatin1(key), def); };

    relay.Host = read("Host", relay.Host).trimmed();
    if (relay.Host.isEmpty())
        relay.Host = MailRelaySettings {}.Host;

    bool ok = false;
    const int port = read("Port", QString::number(relay.Port)).trimmed().toInt(&ok);
    // The value is trimmed first: " 465 " is taken as 465, while "70000", "0" or "abc" leave the
    // built-in 25.
    if (ok && port >= 1 && port <= 65535)
        relay.Port = port;

    // User and Password are taken as the lookup gives them, untrimmed.
    relay.User = read("User", relay.User);
    relay.Password = read("Password", relay.Password);

    const QString from = read("From", relay.From).trimmed();
    if (!from.isEmpty())
        relay.From = from;

    // The word is lower-cased, so "STARTTLS" matches. A word that is none of the three keeps the
    // built-in Opportunistic.
    const QString security = read("Security", MailRelaySecurityWord(relay.Security)).trimmed().toLower();
    if (security == QLatin1String("auto"))
        relay.Security = MailRelaySecurity::Opportunistic;
    else if (security == QLatin1String("starttls"))
        relay.Security = MailRelaySecurity::StartTls;
    else if (security == QLatin1String("tls"))
        relay.Security = MailRelaySecurity::ImplicitTls;

    relay.CaFile = read("CaFile", relay.CaFile).trimmed();
    return relay;
}

void WriteMailRelaySettings(const MailRelaySettings& relay, const SettingsStore& store)
{
    const QString section = QString::fromLatin1(kMailRelaySection);
    store(section, QStringLiteral("Host"), relay.Host.trimmed());
    store(section, QStringLiteral("Port"), QString::number(relay.Port));
    store(section, QStringLiteral("Security"), MailRelaySecurityWord(relay.Security));
    store(section, QStringLiteral("User"), relay.User);
    store(section, QStringLiteral("Password"), relay.Password);
    // CaFile is not written; a host saved empty is read back as the built-in one.
    store(section, QStringLiteral("From"), relay.From.trimmed());
}

} // namespace quill
