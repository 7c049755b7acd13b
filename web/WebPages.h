// The HTML the web front end serves: the folder page and the short message
// pages. Server-rendered, readable on a phone, no inline script: the page's
// one optional script (drag-and-drop upload) is a separate file. Every name
// from the disk is shown with its control and bidi characters as visible
// escapes (ShownText.h) and HTML-escaped; links and form values carry it
// exactly, URL-encoded or HTML-escaped.
#pragma once

#include "AccessRights.h"
#include "FileSystem.h"

#include <string>
#include <vector>

namespace quill::web {

// Where the page's script lives; a name no shared folder's entry can take
// over, since the path rules never hand out the "/.quill/" folder.
inline constexpr char kAppScriptPath[] = "/.quill/app.js";
// What crawlers are asked to leave alone (the page's script), served when
// the shared folder has no robots.txt of its own.
inline constexpr char kRobotsPath[] = "/robots.txt";
inline constexpr char kRobotsText[] = "User-agent: *\nDisallow: /.quill/\n";

struct FolderView {
    std::string visitorPath; // "/" or "/a/b/" (ends with "/")
    std::vector<FileEntry> entries; // without "." and ".."
    std::string sort = "name"; // name | size | date
    bool descending = false;
    AccessRights rights; // what the forms offer
    std::string token; // carried by every form that changes something
};

// Folders first, then by the chosen key (names as a tiebreak).
void SortEntries(std::vector<FileEntry>& entries, const std::string& sort, bool descending);
std::string FolderPage(const FolderView& view);
// The form that renames `name` in the folder `folderPath` (a visitor path
// ending with "/"), posted to that folder's page; for a name no form can
// carry back exactly (bytes outside UTF-8, control characters), a page
// that says so instead.
std::string RenamePage(const std::string& folderPath, const std::string& name, const std::string& token);
// A short page: a title, a line of text and a link back to `backPath`.
std::string MessagePage(const std::string& title, const std::string& text, const std::string& backPath);
// The drag-and-drop enhancement of the upload form.
const std::string& AppScript();

} // namespace quill::web
