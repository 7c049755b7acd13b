// The activity log as the console shows it: a text area that lines are only
// ever appended to, until the user clears it. Not saved anywhere.
#pragma once

#include <QPlainTextEdit>

#include <string>

namespace quill {

// The text shown for one log line. Security: the line carries a visitor's
// bytes; control characters and the Unicode line and paragraph separators
// are shown as \xNN or \uNNNN, so a visitor can neither start a line of its
// own (a forged "! ... is authenticated") nor hide text. Bytes that are not
// UTF-8 show as replacement characters.
QString LogLineText(const std::string& line);

class LogView : public QPlainTextEdit {
public:
    explicit LogView(QWidget* parent = nullptr);

    // Appends one line at the end; the view follows it while it shows the end.
    void AppendLine(const std::string& line);

private:
    // The view shows the last line: new lines keep it there, also after a
    // resize changed how many lines fit. Scrolling up by hand clears it.
    bool following_ = true;
};

} // namespace quill
