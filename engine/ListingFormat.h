// The text of directory listings and of the modification-time reply. Pure
// functions: the caller supplies the entry, its local time and today's year.
#pragma once

#include "FileSystem.h"
#include "LocalTime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// True when `name` matches `mask` as a directory search on Windows matches it,
// on every platform:
// - letters are compared case-insensitively (simple upper-casing of each
//   character; text is UTF-8, a byte that is not part of valid UTF-8 stands
//   for itself);
// - "*" matches any run of characters; "*" before a "." matches any run that
//   does not take in the name's last ".";
// - "?" matches one character other than "."; at a "." or at the end of the
//   name a "?" matches nothing (so "a?" matches "a");
// - "." before "*", before "?" or at the end of the mask also matches the end
//   of a name without a further "." (so "*." matches names without a dot and
//   "*.*" matches every name).
bool MaskMatches(std::string_view mask, std::string_view name);

// A mask read once and matched against many names, as MaskMatches() does.
// The work is about (mask items) x (name characters / 64) word operations,
// so for a mask of at most limits::kMaxMaskLength bytes it grows linearly
// with the name; `steps`, when given, receives that count.
class NameMask {
public:
    explicit NameMask(std::string_view mask);
    bool Matches(std::string_view name, std::size_t* steps = nullptr) const;

private:
    enum class Token;
    struct Item {
        Token token;
        char32_t c;
        std::size_t literal; // index into literals_, for Token::Literal
    };
    bool everything_ = false; // "*.*"
    std::vector<Item> items_;
    std::vector<char32_t> literals_; // distinct folded literal characters, sorted
};

// One line of a detailed listing, ending in CR LF, for example
// "-rw-rw-rw-   1 ftp      ftp         1234 Jan 05 09:07 readme.txt"; the
// name as AppendShownName() shows it.
// `lastWriteLocal` is the entry's last-write time in local time; it shows
// hour and minute when its year is `currentYear`, else the year. Empty for a
// hidden entry or a volume label, which detailed listings leave out.
std::string FormatListingLine(const FileEntry& entry, int currentYear, const CalendarFields& lastWriteLocal);

// The same line appended to `out`, for building a whole listing without a
// string per line.
void AppendListingLine(
    std::string& out, const FileEntry& entry, int currentYear, const CalendarFields& lastWriteLocal);

// The ls-style options and the path of a LIST or NLST argument. Options come
// only first: each leading word that starts with "-" (and is more than "-")
// is an option word; "--" ends them. The path is the rest, untouched, so
// "-la my -file" is options "la" and path "my -file"; a lone "-" is a path.
struct ListArguments {
    std::string options; // the option letters, in order, without dashes
    std::string path;
};
ListArguments SplitListArguments(std::string_view params);

// Appends `name` with every control character replaced by "?", as "ls -q"
// shows it: C0 controls, DEL, U+0080..U+009F and stray bytes 0x80..0x9F that
// a terminal might read as C1 controls. Other bytes pass untouched, valid
// UTF-8 or not.
void AppendSafeName(std::string& out, std::string_view name);

// Appends `name` as AppendSafeName() does, and each bidi control as "\u202E"
// (ShownText.h): a detailed listing is read by people, and no name there may
// read in another order than it is stored. Name listings and facts, which
// programs read to fetch by the name, keep those characters.
void AppendShownName(std::string& out, std::string_view name);

// What a visitor may do with an entry, for the "perm" fact (RFC 3659 7.5.5).
struct EntryRights {
    bool upload = false;
    bool deleteFiles = false;
    bool rename = false;
    bool createDirs = false;
    bool deleteDirs = false;
};

// The "perm" letters for a file or folder with `rights`: a file is always
// readable ("r"), a folder always enterable and listable ("el").
std::string PermFacts(bool isDir, const EntryRights& rights);

// One machine-readable listing line (RFC 3659 section 7), ending in CR LF:
// "type=file;size=N;modify=YYYYMMDDHHMMSS;perm=...;unique=...; name". A
// folder named "." is type=cdir, ".." type=pdir; folders have no size;
// modify is `modifyUtc`, the entry's last-write time in UTC (UtcFields());
// unique is left out when the entry has no identity. The name goes out
// exactly as it is.
void AppendFactsLine(
    std::string& out, const FileEntry& entry, std::string_view perm, const CalendarFields& modifyUtc);

// One line of a name listing: the name, made safe as AppendSafeName() makes
// it, and CR LF. Nothing is left out.
std::string FormatNameLine(const FileEntry& entry);

// The modification-time reply's text for `utcSeconds`: "YYYYMMDDHHMMSS.sss"
// in UTC, each field filled with "0" on the left to its width (a year past
// 9999 widens the text; nothing is cut). Times are whole seconds, so the
// milliseconds are ".000".
std::string MdtmText(int64_t utcSeconds);

} // namespace quill
