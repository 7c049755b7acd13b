/*
 * Builds the mailto link as bytes already percent-encoded, then parses it in strict mode so QUrl
 * keeps that encoding.
 */
#include "MailtoLink.h"

#include <QByteArray>

namespace quill {

namespace {

// Percent-encodes all but ALPHA, DIGIT, "-", ".", "_", "~" and the characters in keep.
QByteArray Encoded(const QString& text, const QByteArray& keep = {})
{
    return text.toUtf8().toPercentEncoding(keep);
}

QString WithCrLf(QString text)
{
    // Order matters: "a\r\nb\rc\n" becomes "a\nb\nc\n", then "a\r\nb\r\nc\r\n"; expanding LF first
    // would turn CR LF into CR CR LF.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

} // namespace

QUrl MailtoUrl(const QStringList& recipients, const QString& subject, const QString& body)
{
    QByteArray url = "mailto:";
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        if (i > 0)
            url += ',';
        url += Encoded(recipients[i], "@");
    }
    url += "?subject=" + Encoded(subject);
    url += "&body=" + Encoded(WithCrLf(body));
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

} // namespace quill
