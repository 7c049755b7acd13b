/*
 * Expands placeholders in scripted FTP exchanges and splits data-transfer text into lines. Expand
 * scans the text once from left to right, and Play uses it on both the command and the expected
 * reply of each Step before sending the command through the FtpTestClient. SplitLines turns
 * received listing bytes into lines a test can compare.
 */
#include "Steps.h"

#include "FtpTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quill::test {

std::string Expand(std::string text, const Placeholders& placeholders)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // At each position, the first placeholder in vector order that matches wins, and its
    // replacement is copied without being rescanned. With {"~", "/t/home"}, "RETR ~/a" becomes
    // "RETR /t/home/a", and "~2" becomes "/t/home2".
    while (at < text.size()) {
        const auto match = std::find_if(placeholders.begin(), placeholders.end(), [&](const auto& p) {
            // Empty keys are skipped because they would match everywhere without moving `at`, so
            // the loop would never end.
            return !p.first.empty() && text.compare(at, p.first.size(), p.first) == 0;
        });
        if (match == placeholders.end()) {
            out += text[at++];
        } else {
            out += match->second;
            at += match->first.size();
        }
    }
    return out;
}

std::vector<std::string> Expand(std::vector<std::string> lines, const Placeholders& placeholders)
{
    for (std::string& line : lines)
        line = Expand(std::move(line), placeholders);
    return lines;
}

void Play(FtpTestClient& client, const std::vector<Step>& steps, const Placeholders& placeholders)
{
    for (const Step& step : steps) {
        // The trace shows the unexpanded command. EXPECT rather than ASSERT lets the later steps
        // still run after one reply differs.
        SCOPED_TRACE(step.command);
        EXPECT_EQ(client.Command(Expand(step.command, placeholders)), Expand(step.reply, placeholders));
    }
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    // Only CR LF ends a line, so a bare LF stays inside a line. Empty text gives no lines.
    // "a\r\n\r\n" gives {"a", ""}, and "a\r\nb" gives {"a", "b<no CR LF>"}.
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

} // namespace quill::test
