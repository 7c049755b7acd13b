/*
 * Maps the five AccessRight values onto the struct's flags and reads a comma-separated list of
 * right names into such a value. ParseAccessRights upper-cases and trims each word, so matching
 * ignores case and surrounding blanks, and it sets one flag for each known name through Set.
 */
#include "AccessRights.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <utility>

namespace quill {

namespace {

std::string Upper(std::string text)
{
    // Each byte goes to std::toupper as unsigned char, since a negative char value is not a valid
    // argument there.
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Without blanks and control characters (every byte up to 0x20) at both ends.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return text;
}

} // namespace

bool AccessRights::Has(AccessRight right) const
{
    switch (right) {
    case AccessRight::CreateDir:
        return createDir;
    case AccessRight::DeleteDir:
        return deleteDir;
    case AccessRight::Upload:
        return upload;
    case AccessRight::DeleteFiles:
        return deleteFiles;
    case AccessRight::Rename:
        return rename;
    }
    // Reached only for a value outside the five enumerators, which then counts as not granted.
    return false;
}

void AccessRights::Set(AccessRight right, bool on)
{
    switch (right) {
    case AccessRight::CreateDir:
        createDir = on;
        break;
    case AccessRight::DeleteDir:
        deleteDir = on;
        break;
    case AccessRight::Upload:
        upload = on;
        break;
    case AccessRight::DeleteFiles:
        deleteFiles = on;
        break;
    case AccessRight::Rename:
        rename = on;
        break;
    }
}

AccessRights AccessRights::All()
{
    return { true, true, true, true, true };
}

std::optional<AccessRights> ParseAccessRights(const std::string& text, std::string& error)
{
    static const std::pair<const char*, AccessRight> names[] = {
        { "CREATEDIR", AccessRight::CreateDir },
        { "DELETEDIR", AccessRight::DeleteDir },
        { "UPLOAD", AccessRight::Upload },
        { "DELETEFILES", AccessRight::DeleteFiles },
        { "RENAME", AccessRight::Rename },
    };
    AccessRights rights;
    std::size_t start = 0;
    // The <= lets the word after the last comma be read too. For "Upload,Rename" (13 bytes), the
    // first pass takes "UPLOAD" and sets start to 7; the second finds no comma, takes up to 13 and
    // leaves start at 14, which ends the loop.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string word
            = Upper(std::string(Trimmed(std::string_view(text).substr(start, comma - start))));
        start = comma + 1;
        // Words apply left to right: "all" sets every flag and "none" adds nothing, so
        // "none,Upload" grants only Upload.
        if (word == "ALL") {
            rights = AccessRights::All();
            continue;
        }
        if (word == "NONE")
            continue;
        const auto found = std::find_if(
            std::begin(names), std::end(names), [&](const auto& n) { return word == n.first; });
        if (found == std::end(names)) {
            // The word in the message is already upper-cased and trimmed.
            error = "unknown right '" + word + "'";
            return std::nullopt;
        }
        rights.Set(found->second, true);
    }
    return rights;
}

} // namespace quill
