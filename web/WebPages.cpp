#include "WebPages.h"

#include "CertificateAdvice.h"
#include "ShownText.h"
#include "WebText.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quill::web {

namespace {

const char kStyle[]
    = R"(body{font-family:system-ui,sans-serif;margin:0 auto;max-width:60em;padding:.5em 1em;color:#222}
h1{font-size:1.2em;word-break:break-all}h1 a{text-decoration:none}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.35em .4em;border-bottom:1px solid #ddd;vertical-align:top}
th a,th button.link{color:inherit}th form,.act form{display:inline}
button.link{background:none;border:0;padding:0;font:inherit;color:#36c;text-decoration:underline;cursor:pointer}td.n{word-break:break-all}td.s,td.d{white-space:nowrap;color:#555}
.act form{display:inline}.act input[type=text]{width:8em}
details{display:inline}summary{cursor:pointer;color:#36c}
section{margin:1em 0;padding:.6em;border:1px solid #ddd;border-radius:6px}
#drop.over{background:#eef}
footer{margin-top:2em;font-size:.8em;color:#555}
@media (max-width:40em){td.d,th.d{display:none}}
)";

// A name (or a text holding one) as a person reads it on the page: its
// control characters, bidi controls and stray bytes as visible escapes
// (ShownText.h), then HTML-escaped. Links and form values keep the exact
// name instead.
std::string Shown(std::string_view text)
{
    return HtmlEscape(ShownText(text));
}

std::string Head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>"
        + Shown(title) + "</title><style>" + kStyle + "</style>";
}

// Whether a form posts `name` back exactly, so a row may offer to change
// it. Security: the browser reads the page as UTF-8 and posts what it read,
// so a byte outside UTF-8 would come back as U+FFFD, naming another entry
// (or another file); and a control character would sit raw in the page (the
// server acts on no name holding one anyway).
bool FormCarries(std::string_view name)
{
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t c = 0;
        const std::size_t n = DecodeUtf8(name.substr(i), c);
        if (n == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
        i += n;
    }
    return true;
}

std::string HiddenToken(const std::string& token)
{
    return "<input type=\"hidden\" name=\"token\" value=\"" + HtmlEscape(token) + "\">";
}

// The column header's button: the same key again flips the order. The
// page's other views are buttons of forms, never links, so a crawler
// (wget -r, a mirror) brings back each folder once instead of every order
// of it; a browser goes to the same address either way.
std::string SortLink(const FolderView& view, const std::string& key, const std::string& label)
{
    const bool current = view.sort == key;
    const std::string order = current && !view.descending ? "desc" : "asc";
    std::string mark;
    if (current)
        mark = view.descending ? " \u2193" : " \u2191";
    return "<form method=\"get\" action=\"./\"><input type=\"hidden\" name=\"order\" value=\"" + order
        + "\"><button class=\"link\" name=\"sort\" value=\"" + key + "\">" + label + mark
        + "</button></form>";
}

std::string Breadcrumb(const std::string& visitorPath)
{
    std::string html = "<a href=\"/\">/</a>";
    std::string so_far = "/";
    std::size_t start = 1;
    while (start < visitorPath.size()) {
        const std::size_t end = visitorPath.find('/', start);
        if (end == std::string::npos)
            break;
        const std::string name = visitorPath.substr(start, end - start);
        so_far += name + "/";
        html += " <a href=\"" + HtmlEscape(UrlEncodePath(so_far)) + "\">" + Shown(name) + "</a> /";
        start = end + 1;
    }
    return html;
}

} // namespace

void SortEntries(std::vector<FileEntry>& entries, const std::string& sort, bool descending)
{
    std::stable_sort(entries.begin(), entries.end(), [&](const FileEntry& a, const FileEntry& b) {
        if (a.directory != b.directory)
            return a.directory; // folders first, whichever the order
        auto key = [&](const FileEntry& e, const FileEntry& f) {
            if (sort == "size" && e.size != f.size)
                return e.size < f.size;
            if (sort == "date" && e.lastWriteUtc != f.lastWriteUtc)
                return e.lastWriteUtc < f.lastWriteUtc;
            return e.name < f.name;
        };
        return descending ? key(b, a) : key(a, b);
    });
}

std::string FolderPage(const FolderView& view)
{
    const std::string& token = view.token;
    std::string html = Head("Index of " + view.visitorPath);
    html += "<script src=\"" + std::string(kAppScriptPath) + "\" defer></script></head><body>";
    html += "<h1>" + Breadcrumb(view.visitorPath) + "</h1>";
    html += "<form method=\"get\" action=\"./\"><p><button class=\"link\" name=\"zip\" value=\"1\">Download "
            "all as "
            ".zip</button></p></form>";
    const bool mayDelete = view.rights.deleteFiles || view.rights.deleteDir;
    const bool changes = mayDelete || view.rights.rename;
    // Every row's Delete button belongs to this one form (by its form
    // attribute) and names its entry; a row carries no form of its own, so
    // the page of a large folder stays small.
    if (mayDelete)
        html += "<form id=\"del\" method=\"post\" action=\"./\">" + HiddenToken(token)
            + "<input type=\"hidden\" name=\"action\" value=\"delete\"></form>";
    // Every row's Rename button too: each names its entry's address.
    if (view.rights.rename)
        html += "<form id=\"ren\" method=\"get\" action=\"./\"></form>";
    html += "<table><thead><tr><th>" + SortLink(view, "name", "Name") + "</th><th class=\"s\">"
        + SortLink(view, "size", "Size") + "</th><th class=\"d\">" + SortLink(view, "date", "Date") + "</th>";
    if (changes)
        html += "<th></th>";
    html += "</tr></thead><tbody>";
    if (view.visitorPath != "/")
        html += "<tr><td class=\"n\"><a href=\"../\">..</a></td><td></td><td class=\"d\"></td>"
            + std::string(changes ? "<td></td>" : "") + "</tr>";

    html.reserve(html.size() + view.entries.size() * (changes ? 300 : 160));
    int64_t shownTime = std::numeric_limits<int64_t>::min(); // entries often share a time: format it once
    std::string date;
    for (const FileEntry& e : view.entries) {
        const std::string name = Shown(e.name);
        std::string href = HtmlEscape(UrlEncodePath(e.name));
        if (e.directory)
            href += '/';
        if (e.lastWriteUtc != shownTime) {
            shownTime = e.lastWriteUtc;
            date = ShortDate(shownTime);
        }
        html.append("<tr><td class=\"n\"><a href=\"").append(href).append("\">").append(name);
        if (e.directory)
            html.append("/</a></td><td class=\"s\">\u2014");
        else
            html.append("</a> <a href=\"")
                .append(href)
                .append("\" title=\"Download\" download>\u2913</a></td><td class=\"s\">")
                .append(HumanSize(e.size));
        html.append("</td><td class=\"d\">").append(date).append("</td>");
        if (changes) {
            html.append("<td class=\"act\">");
            const bool carried = FormCarries(e.name);
            if (carried && (e.directory ? view.rights.deleteDir : view.rights.deleteFiles))
                html.append("<button form=\"del\" name=\"name\" value=\"")
                    .append(HtmlEscape(e.name)) // the exact name, posted back
                    .append("\">Delete</button> ");
            if (carried && view.rights.rename)
                html.append("<button class=\"link\" form=\"ren\" formaction=\"")
                    .append(href)
                    .append("\" name=\"rename\" value=\"1\">Rename</button>");
            html.append("</td>");
        }
        html.append("</tr>");
    }
    html += "</tbody></table>";
    if (view.entries.empty())
        html += "<p>This folder is empty.</p>";
    if (view.rights.upload)
        html += "<section id=\"drop\"><form method=\"post\" action=\"./\" enctype=\"multipart/form-data\">"
            + HiddenToken(token)
            + "<input type=\"hidden\" name=\"action\" value=\"upload\">"
              "<label>Upload files: <input type=\"file\" name=\"file\" multiple></label> "
              "<button type=\"submit\">Upload</button></form></section>";
    if (view.rights.createDir)
        html += "<section><form method=\"post\" action=\"./\">" + HiddenToken(token)
            + "<input type=\"hidden\" name=\"action\" value=\"mkdir\">"
              "<label>New folder: <input type=\"text\" name=\"name\" required></label> "
              "<button type=\"submit\">Create</button></form></section>";
    html += "<footer><p>" + HtmlEscape(kCertificateAdviceText) + "</p></footer>";
    html += "</body></html>\n";
    return html;
}

std::string RenamePage(const std::string& folderPath, const std::string& name, const std::string& token)
{
    // The hidden field names the entry exactly; what a person reads and
    // edits is the shown name, so a disguised name is renamed to one that
    // shows what it holds.
    const std::string shown = Shown(name);
    const std::string folder = HtmlEscape(UrlEncodePath(folderPath));
    const std::string head
        = Head("Rename " + name) + "</head><body><h1>Rename \u201c" + shown + "\u201d</h1>";
    const std::string back = "<p><a href=\"" + folder + "\">Back</a></p></body></html>\n";
    if (!FormCarries(name))
        return head
            + "<p>This name cannot be changed from a browser: a form would not carry it back as it is.</p>"
            + back;
    return head + "<form method=\"post\" action=\"" + folder + "\">" + HiddenToken(token)
        + "<input type=\"hidden\" name=\"action\" value=\"rename\"><input type=\"hidden\" name=\"name\" "
          "value=\""
        + HtmlEscape(name) + "\"><label>New name: <input type=\"text\" name=\"to\" value=\"" + shown
        + "\" required autofocus></label> <button type=\"submit\">Rename</button></form>" + back;
}

std::string MessagePage(const std::string& title, const std::string& text, const std::string& backPath)
{
    return Head(title) + "</head><body><h1>" + Shown(title) + "</h1><p>" + Shown(text) + "</p><p><a href=\""
        + HtmlEscape(UrlEncodePath(backPath)) + "\">Back</a></p></body></html>\n";
}

const std::string& AppScript()
{
    // Asks before a delete, and drops files on the upload box and sends
    // them with the form's own fields; without this script the forms work
    // as they are.
    static const std::string script = R"((function () {
  // A tap on Delete asks first: on a phone it is easily hit by mistake.
  document.querySelectorAll('button[form="del"]').forEach(function (b) {
    b.addEventListener('click', function (e) {
      // The name as the row shows it, escapes and all, not the exact value.
      var shown = b.closest('tr').querySelector('td.n a').textContent;
      if (!window.confirm('Delete \u201c' + shown + '\u201d?')) e.preventDefault();
    });
  });
  var box = document.getElementById('drop');
  if (!box || !window.FormData) return;
  var form = box.querySelector('form');
  ['dragenter', 'dragover'].forEach(function (n) {
    box.addEventListener(n, function (e) { e.preventDefault(); box.className = 'over'; });
  });
  box.addEventListener('dragleave', function () { box.className = ''; });
  box.addEventListener('drop', function (e) {
    e.preventDefault();
    box.className = '';
    var data = new FormData();
    data.append('token', form.elements.token.value);
    data.append('action', 'upload');
    for (var i = 0; i < e.dataTransfer.files.length; i++) data.append('file', e.dataTransfer.files[i]);
    var xhr = new XMLHttpRequest();
    xhr.open('POST', form.getAttribute('action'));
    xhr.onload = function () { window.location.reload(); };
    xhr.send(data);
  });
})();
)";
    return script;
}

} // namespace quill::web
