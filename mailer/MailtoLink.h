// Handing an invitation to the desktop's mail program: a mailto: link
// (RFC 6068) that carries the recipients, the subject and the body. Pure: no
// widgets.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quill {

// "mailto:" with the recipients (bare addresses) separated by commas, then
// "?subject=" and "&body=". Everything but the unreserved characters (and
// "@" in an address) is percent-encoded from UTF-8, so "&", "?", "%", "#",
// "," and non-ASCII text arrive as written; the body's line ends, whichever
// they were, go as CR LF (%0D%0A).
QUrl MailtoUrl(const QStringList& recipients, const QString& subject, const QString& body);

} // namespace quill
