/*
 * Builds the invitation body as a list of sentences and inserts the certificate sentences after
 * the link sentence. It then expands the list into lines, with a blank line after each sentence
 * and extra lines under the link sentence.
 */
#include "MailTexts.h"

#include "CertificateAdvice.h"

#include <QStringList>

namespace quill {

QString ComposeInvitationBody(const QString& sender, const QString& link, const QString& password,
    const QString& webLink, const QString& fingerprint, const InvitationReach& reach)
{
    // With web access on, the web link leads: every browser and phone opens
    // it. Browsers no longer open ftp:// links, so the sentences on clicking
    // name the program that does.
    const bool web = !webLink.isEmpty();
    const QString lead = web ? webLink : link;
    const QString program = web ? QStringLiteral("web browser") : QStringLiteral("FTP program");
    const QString which = web ? QStringLiteral("the web link") : QStringLiteral("the link");
    QStringList sentences {
        sender + QStringLiteral(" has requested that we forward the following link to you"),
        lead + QStringLiteral(" may be accessed with the password ") + QLatin1Char('"') + password
            + QLatin1Char('"'),
        QStringLiteral("This link will allow you to view and copy files that ") + sender
            + QStringLiteral(" has shared for you."),
        QStringLiteral("If you can click on %1 your %2 should open and will ask for the above password.")
            .arg(which, program),
        QStringLiteral("If you can not click on %1 copy and paste it into your %2 or type it in manually.")
            .arg(which, program),
        QStringLiteral("If you cannot connect then ") + sender
            + QStringLiteral(" may no longer be online or may have changed the password."),
    };
    // Index 2 is just after the greeting and the link sentence, and each insert moves the next one
    // down. With a fingerprint and an https web link, the fingerprint, advice and warning sit at
    // 2, 3 and 4; without a fingerprint, the warning takes 2.
    qsizetype extra = 2; // where the certificate's sentences go
    if (!fingerprint.isEmpty()) {
        sentences.insert(extra++, QString::fromLatin1(kFingerprintSentence) + fingerprint);
        sentences.insert(extra++, QString::fromUtf8(kCertificateAdviceText));
    }
    if (webLink.startsWith(QLatin1String("https:")))
        sentences.insert(extra++, QString::fromLatin1(kCertificateWarningSentence));
    QStringList lines;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        lines << sentences[i];
        // Index 1 is still the link sentence after the inserts, since they go at 2 and later. Its
        // extra lines come before its blank line.
        if (i == 1 && web) {
            lines << QString::fromLatin1(kAnyUserNameSentence);
            lines << QStringLiteral("With an FTP program: ") + link;
        }
        // Where the links work, under them.
        if (i == 1 && reach.homeOnly)
            lines << QString::fromLatin1(kHomeOnlySentence).arg(sender);
        // homeOnly wins: when it is set, homeLinks are left out.
        if (i == 1 && !reach.homeOnly && !reach.homeLinks.isEmpty()) {
            lines << QString::fromLatin1(kHomeLinksSentence).arg(sender);
            // Each home link goes on a line of its own.
            lines << reach.homeLinks;
        }
        // A blank line follows every sentence: six sentences give twelve lines, and the closing
        // sentence makes the thirteenth.
        lines << QString();
    }
    lines << QStringLiteral("To get your own Quillshare Server or for additional support visit ")
            + QString::fromLatin1(kQuillshareWebAddress);
    // The lines are joined with no trailing newline.
    return lines.join(QLatin1Char('\n'));
}

} // namespace quill
