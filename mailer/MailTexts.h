// The link mailer's fixed texts and the invitation body built from them.
#pragma once

#include <QString>
#include <QStringList>

namespace quill {

inline constexpr const char* kMailSubject = "Quillshare Link";
inline constexpr const char* kMailAgent = "Quillshare"; // the X-Mailer header
// Our web address, named at the end of every invitation.
inline constexpr const char* kQuillshareWebAddress
    = "www.tarnwick.example"; // the maker's site, as the about box shows it

inline constexpr const char* kMailSentText = "Email Sent Successfully";
inline constexpr const char* kMailErrorText
    = "Error trying to send email, Please ensure that you are connected to the "
      "internet, check the address, or try again later";
inline constexpr const char* kMailProgramErrorText
    = "Your mail program could not be started. Set up a mail relay under "
      "Configure, Mail Relay to send the invitation from Quillshare.";
// Send Email while no mail relay is set up.
inline constexpr const char* kNoRelayText
    = "No mail relay is set up, so Quillshare cannot send the invitation itself. Set up a mail "
      "relay, or open the invitation in your mail program.";
// An entry of the address box that is no mail address ("%1").
inline constexpr const char* kNotAnAddressText
    = "\"%1\" is not an email address. Please enter your friend's address, such as friend@example.org.";
inline constexpr const char* kSetUpRelayCaption = "Set Up Mail Relay\u2026";
inline constexpr const char* kMailProgramCaption = "Open in My Mail Program";
// Puts the whole invitation on the clipboard: the way that always works.
inline constexpr const char* kCopyInvitationCaption = "Copy Invitation";

// The thirteen lines of the invitation, joined by "\n": six sentences each
// followed by an empty line, then the closing sentence with our web address.
// The password is put between double quotes so the friend sees where it ends.
// A `webLink` (web access is on) leads instead of the ftp:// link, followed
// by a line saying any user name works and one with the ftp:// link; with a
// certificate fingerprint, one more sentence after the link's says what the
// friend's program should show for the server's certificate and the next how
// to check it and accept the certificate in the common programs; an https://
// web link adds one more on the browser's warning.
//
// `reach` says where the links work: with `homeOnly` (nothing reaches the
// share from the internet) a line under the links says they work only on
// the sender's network; `homeLinks` (the links on that network, when those
// above are the internet ones) follow under a line saying they work there
// only.
struct InvitationReach {
    bool homeOnly = false;
    QStringList homeLinks;
};
QString ComposeInvitationBody(const QString& sender, const QString& link, const QString& password,
    const QString& webLink = {}, const QString& fingerprint = {}, const InvitationReach& reach = {});

// Under the web link.
inline constexpr const char* kAnyUserNameSentence = "Any user name works, with this password.";
// With an https:// web link: what the browser's warning means.
inline constexpr const char* kCertificateWarningSentence
    = "Your web browser will warn that the connection is not private: the server made its own "
      "certificate. If the fingerprint above matches what the browser shows, it is safe to go on.";
// Under links that reach the sender's computer only from its own network
// ("%1": the sender).
inline constexpr const char* kHomeOnlySentence
    = "These links work only at home: on the same network as %1's computer.";
// Before the links on the sender's network, after the internet ones.
inline constexpr const char* kHomeLinksSentence
    = "At home, on the same network as %1's computer, these links work too:";
// The sentence that introduces the fingerprint.
inline constexpr const char* kFingerprintSentence = "Fingerprint of the server's certificate: ";

} // namespace quill
