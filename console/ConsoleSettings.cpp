/*
 * Maps the console's settings onto a sectioned profile file through ProfileFile, with the sections
 * config, access, Window, web and Data. Read and Write walk the same keys, with the five rights in
 * the fixed RightKeys order. Read keeps any value the caller has already filled in when a key is
 * missing or out of range. The Data section's port also lives in a second file whose name comes
 * from the program file, and that file is the main one when the names differ only in case. Each
 * call opens the file afresh by its path.
 */
#include "ConsoleSettings.h"

#include "ConsolePaths.h"

#include <QFileInfo>
#include <QStringList>

#include <tuple>

namespace quill {

namespace {

const QString Config = QStringLiteral("config");
const QString Access = QStringLiteral("access");
const QString Window = QStringLiteral("Window");
const QString Data = QStringLiteral("Data");

// The rights in the order the file lists them, with their keys.
struct RightKey {
    AccessRight right;
    const char* key;
};
const RightKey RightKeys[] = {
    { AccessRight::CreateDir, "CreateDir" },
    { AccessRight::DeleteDir, "DeleteDir" },
    { AccessRight::Upload, "Upload" },
    { AccessRight::DeleteFiles, "DeleteFiles" },
    { AccessRight::Rename, "Rename" },
};

} // namespace

std::optional<std::pair<int, int>> ParsePortRange(const QString& text)
{
    // Splitting on every hyphen allows only one: " 1024 - 2048 " gives (1024, 2048), while "80",
    // "-5-10" and "2048-1024" give nothing, as does "0-10", since a port starts at 1.
    const QStringList parts = text.trimmed().split(QLatin1Char('-'));
    if (parts.size() != 2)
        return std::nullopt;
    bool lowValid = false, highValid = false;
    const int low = parts[0].trimmed().toInt(&lowValid);
    const int high = parts[1].trimmed().toInt(&highValid);
    if (!lowValid || !highValid || low < 1 || high > 65535 || low > high)
        return std::nullopt;
    return std::make_pair(low, high);
}

QString DerivedIniName(const QString& programFile)
{
    // completeBaseName drops the folder and only the last extension: "/opt/q/Tool.exe" gives
    // "tool.ini", and "app.v2.bin" gives "app.v2.ini".
    return QFileInfo(programFile).completeBaseName().toLower() + QStringLiteral(".ini");
}

ConsoleSettings::ConsoleSettings(QString folder, const QString& programFile)
    : folder_(std::move(folder))
    , derivedName_(DerivedIniName(programFile))
{
}

QString ConsoleSettings::FilePath() const
{
    return ResolveProfileName(folder_, FileName());
}

QString ConsoleSettings::DerivedFilePath() const
{
    // Names differing only in case are one file; a new file takes the
    // product's spelling.
    if (derivedName_.compare(FileName(), Qt::CaseInsensitive) == 0)
        return FilePath();
    // Otherwise the derived name is resolved in the same folder as a file of its own.
    return ResolveProfileName(folder_, derivedName_);
}

void ConsoleSettings::Read(ConsoleSettingsValues& v) const
{
    const ProfileFile file(FilePath());
    v.homeDir = file.ReadString(Config, QStringLiteral("HomeDir"), v.homeDir);
    v.password = file.ReadString(Config, QStringLiteral("Password"), v.password);
    v.mailFrom = file.ReadString(Config, QStringLiteral("From"), v.mailFrom);
    v.mailAddress = file.ReadString(Config, QStringLiteral("Address"), v.mailAddress);
    for (const RightKey& r : RightKeys)
        v.rights.Set(r.right, file.ReadBool(Access, QString::fromLatin1(r.key), v.rights.Has(r.right)));
    v.placement.top = file.ReadInteger(Window, QStringLiteral("Top"), v.placement.top);
    v.placement.left = file.ReadInteger(Window, QStringLiteral("Left"), v.placement.left);
    v.placement.width = file.ReadInteger(Window, QStringLiteral("Width"), v.placement.width);
    v.placement.height = file.ReadInteger(Window, QStringLiteral("Height"), v.placement.height);
    bool valid = false;
    // Port is read as text, so a non-number or an out-of-range value such as "0" or "70000" leaves
    // the fallback port unchanged; a valid " 2222 " is stored back as "2222".
    const int port = file.ReadString(Config, QStringLiteral("Port"), QString()).trimmed().toInt(&valid);
    if (valid && port >= 1 && port <= 65535)
        v.fallbackPort = QString::number(port);
    // The current value is the fallback, and a zero there (none set) fails the range check, so
    // ftpPort then stays as it was.
    const int ftpPort = file.ReadInteger(Config, QStringLiteral("FtpPort"), v.ftpPort);
    if (ftpPort >= 1 && ftpPort <= 65535)
        v.ftpPort = ftpPort;
    const QString web = QStringLiteral("web");
    // Whether the file exists decides the default for web access: with no file the value already
    // held stands, but an existing file that lacks "Enabled" gives false.
    const bool newSettings = !QFileInfo::exists(FilePath());
    v.webEnabled = file.ReadBool(web, QStringLiteral("Enabled"), v.webEnabled && newSettings);
    const int webPort = file.ReadInteger(web, QStringLiteral("Port"), v.webPort);
    // Unlike the other ports, 0 is accepted here, so the system chooses the port.
    if (webPort >= 0 && webPort <= 65535)
        v.webPort = webPort;
    v.webHttps = file.ReadBool(web, QStringLiteral("Https"), v.webHttps);
    v.internet = file.ReadBool(Config, QStringLiteral("Internet"), v.internet);
    // An absent or malformed range leaves passiveLow and passiveHigh as they were.
    if (const auto range = ParsePortRange(file.ReadString(Config, QStringLiteral("PassivePorts"), QString())))
        std::tie(v.passiveLow, v.passiveHigh) = *range;
    // "RunMinimized" is kept in the file but not acted on.
}

void ConsoleSettings::Write(const ConsoleSettingsValues& v, const QString& portSetting)
{
    ProfileFile file(FilePath());
    file.WriteString(Config, QStringLiteral("HomeDir"), v.homeDir);
    file.WriteString(Config, QStringLiteral("Password"), v.password);
    file.WriteString(Config, QStringLiteral("From"), v.mailFrom);
    file.WriteString(Config, QStringLiteral("Address"), v.mailAddress);
    // Without writePorts, the file's FtpPort, Port and PassivePorts keep their present values.
    if (v.writePorts) {
        file.WriteInteger(Config, QStringLiteral("FtpPort"), v.ftpPort);
        file.WriteString(Config, QStringLiteral("Port"), v.fallbackPort);
        // A usable range is written as "LOW-HIGH", so 50000 and 50100 give "50000-50100";
        // otherwise an empty value is written, which ParsePortRange rejects, so the next Read
        // keeps the server's own range.
        if (v.passiveLow > 0 && v.passiveHigh >= v.passiveLow)
            file.WriteString(Config, QStringLiteral("PassivePorts"),
                QStringLiteral("%1-%2").arg(v.passiveLow).arg(v.passiveHigh));
        else
            file.WriteString(Config, QStringLiteral("PassivePorts"), QString());
    }
    file.WriteBool(Config, QStringLiteral("Internet"), v.internet);
    for (const RightKey& r : RightKeys)
        file.WriteBool(Access, QString::fromLatin1(r.key), v.rights.Has(r.right));
    file.WriteInteger(Window, QStringLiteral("Top"), v.placement.top);
    file.WriteInteger(Window, QStringLiteral("Left"), v.placement.left);
    file.WriteInteger(Window, QStringLiteral("Width"), v.placement.width);
    file.WriteInteger(Window, QStringLiteral("Height"), v.placement.height);
    // RunMinimized is always written as 0.
    file.WriteInteger(Window, QStringLiteral("RunMinimized"), 0);
    file.WriteBool(QStringLiteral("web"), QStringLiteral("Enabled"), v.webEnabled);
    file.WriteInteger(QStringLiteral("web"), QStringLiteral("Port"), v.webPort);
    file.WriteBool(QStringLiteral("web"), QStringLiteral("Https"), v.webHttps);
    // portSetting goes to the main file's Data section, while ReadPortSetting and WritePortSetting
    // use the derived file; the two are one file only when the names match without regard to case.
    file.WriteString(Data, QStringLiteral("Port"), portSetting);
}

MailRelaySettings ConsoleSettings::ReadMailRelay() const
{
    const ProfileFile file(FilePath());
    // The relay reader gets only a lookup callback and never sees ProfileFile; the lambda borrows
    // file, which lives until the call returns.
    return ReadMailRelaySettings(
        [&file](const QString& section, const QString& key, const QString& fallback) {
            return file.ReadString(section, key, fallback);
        });
}

void ConsoleSettings::WriteMailRelay(const MailRelaySettings& relay)
{
    ProfileFile file(FilePath());
    WriteMailRelaySettings(relay, [&file](const QString& section, const QString& key, const QString& value) {
        file.WriteString(section, key, value);
    });
}

QString ConsoleSettings::ReadPortSetting(const QString& fallback) const
{
    // The fallback, "ftp" unless the caller gives another, is returned when the derived file has
    // no Data Port key.
    return ProfileFile(DerivedFilePath()).ReadString(Data, QStringLiteral("Port"), fallback);
}

void ConsoleSettings::WritePortSetting(const QString& port)
{
    ProfileFile(DerivedFilePath()).WriteString(Data, QStringLiteral("Port"), port);
}

} // namespace quill
