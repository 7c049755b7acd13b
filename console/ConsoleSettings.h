// The console's settings file, "Quillshare.ini": the shared folder, the
// password, the mailer's two remembered texts, the five access rights, the
// main window's placement and the port used when the FTP port needs
// privileges this program lacks ("config" "Port", only read: the user sets it). Read once at the main
// window's first show and written once at its close; in between the controls hold the live values.
#pragma once

#include "AccessRights.h"
#include "MailRelaySettings.h"
#include "ProfileFile.h"
#include "WindowPlacement.h"

#include <QString>

#include <optional>
#include <utility>

namespace quill {

// The port used instead of 21 when the key is absent.
inline constexpr int kFallbackPort = 2121;

// Everything the file carries besides the "Data" section.
struct ConsoleSettingsValues {
    QString homeDir;
    QString password; // kept in plain text, as typed
    QString mailFrom;
    QString mailAddress;
    AccessRights rights;
    WindowPlacement placement;
    // Where to listen when the FTP port cannot be had for lack of privilege:
    // "config" "Port", a number from 1 to 65535 (another value is ignored).
    QString fallbackPort = QString::number(kFallbackPort);
    // The FTP port, "config" "FtpPort" (1 to 65535); 0: none set, the server's own.
    int ftpPort = 0;
    // Write "FtpPort" and "Port" too (set in Configure, Port); otherwise
    // the file's own stay as they are.
    bool writePorts = false;
    // Web access, section "web": on for new settings (no settings file yet);
    // a file from before web access, which lacks the key, keeps it off.
    bool webEnabled = true;
    int webPort = 8080; // 0: the system chooses
    bool webHttps = false; // encrypted, with the FTP side's certificate
    // "Reachable from the internet", "config" "Internet": the ports mapped on
    // the home router while the server runs. Off unless the owner turns it on.
    bool internet = false;
    // The ports PASV and EPSV choose from, "config" "PassivePorts"
    // ("LOW-HIGH", both from 1 to 65535, LOW not above HIGH); 0-0: the
    // server's own range. Written with the ports of Configure, Port.
    int passiveLow = 0;
    int passiveHigh = 0;
};

// "LOW-HIGH" as two ports (1 to 65535, LOW not above HIGH); nothing when
// the text is not such a range.
std::optional<std::pair<int, int>> ParsePortRange(const QString& text);

// The derived settings name: the program file's name without its folder and
// its extension, in lower case, with ".ini" ("Quillshare" gives "quillshare.ini").
QString DerivedIniName(const QString& programFile);

class ConsoleSettings {
public:
    // folder: where the settings files live; programFile: the path of the
    // program, from which the derived name of the "Data" section's file comes.
    ConsoleSettings(QString folder, const QString& programFile);

    static QString FileName() { return QStringLiteral("Quillshare.ini"); }
    // The folder of the settings files (the server's certificate lives there too).
    const QString& Folder() const { return folder_; }
    // The two files, resolved in the folder (the same file under both names).
    QString FilePath() const;
    QString DerivedFilePath() const;

    // Reads every key into values; each key absent or unreadable keeps the
    // value values already holds.
    void Read(ConsoleSettingsValues& values) const;
    // Writes every key in a fixed order, "Data" "Port" last. Raises
    // ProfileException at the first key that cannot be written; the keys after
    // it are not written.
    void Write(const ConsoleSettingsValues& values, const QString& portSetting);

    // The link mailer's relay, section "mailrelay": the built-in relay with
    // what the file sets laid over it.
    MailRelaySettings ReadMailRelay() const;
    // Stores the relay's keys at once (its password in plain text, like the
    // sharing password, in a file only its owner may read). Raises
    // ProfileException when the file cannot be written.
    void WriteMailRelay(const MailRelaySettings& relay);

    // "Data" "Port" of the derived file: carried from run to run and never
    // applied to the server.
    QString ReadPortSetting(const QString& fallback = QStringLiteral("ftp")) const;
    void WritePortSetting(const QString& port);

private:
    QString folder_;
    QString derivedName_;
};

} // namespace quill
