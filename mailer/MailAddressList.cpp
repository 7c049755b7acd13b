/*
 * Reads the "Send To" text. SplitAddressList cuts it into entries, EnvelopeAddress takes the
 * address out of each entry, and the two checks judge that address. FirstUnusableEntry chains
 * these steps.
 */
#include "MailAddressList.h"

#include <algorithm>

namespace quill {

QStringList SplitAddressList(const QString& text)
{
    QStringList entries;
    QString current;
    bool quoted = false;
    // Each entry is trimmed, and empty ones are dropped, so "a,,b" yields two entries.
    auto finish = [&] {
        const QString entry = current.trimmed();
        if (!entry.isEmpty())
            entries << entry;
        current.clear();
    };
    for (const QChar c : text) {
        // The quote itself stays in the entry. `"Smith, Ann" <ann@x>, bob@y` splits into two
        // entries.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (c == QLatin1Char(',') && !quoted)
            finish();
        else
            current += c;
    }
    // The last entry has no comma after it.
    finish();
    return entries;
}

QString EnvelopeAddress(const QString& entry)
{
    // Using the last '<' skips any in the display name: `"a<b" <c@d>` gives "c@d".
    const qsizetype open = entry.lastIndexOf(QLatin1Char('<'));
    if (open >= 0) {
        const qsizetype close = entry.indexOf(QLatin1Char('>'), open + 1);
        if (close > open)
            return entry.mid(open + 1, close - open - 1).trimmed();
    }
    return entry.trimmed();
}

bool IsSafeEnvelopeAddress(const QString& address)
{
    if (address.isEmpty())
        return false;
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        // This rejects controls and the space (up to 0x20), DEL, the C1 range, angle brackets and
        // any other Unicode space.
        if (u <= 0x20 || u == 0x7f || u == '<' || u == '>' || (u >= 0x80 && u <= 0x9f) || c.isSpace())
            return false;
    }
    return true;
}

bool IsMailAddress(const QString& address)
{
    if (!IsSafeEnvelopeAddress(address))
        return false;
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    if (at <= 0 || at != address.lastIndexOf(QLatin1Char('@')))
        return false;
    // "ann@" leaves one empty label, and "ann@x..org" leaves an empty middle label.
    const QStringList labels = address.mid(at + 1).split(QLatin1Char('.'));
    return std::none_of(labels.cbegin(), labels.cend(), [](const QString& label) { return label.isEmpty(); });
}

QString FirstUnusableEntry(const QString& text)
{
    for (const QString& entry : SplitAddressList(text)) {
        if (!IsMailAddress(EnvelopeAddress(entry)))
            return entry;
    }
    return QString();
}

} // namespace quill
