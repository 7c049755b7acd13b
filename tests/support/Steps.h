// Scripted exchanges: commands and the replies they should get, written with
// short stand-ins ("~" for a test's share) for texts known only at run time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quill::test {

class FtpTestClient;

struct Step {
    std::string command;
    std::string reply;
};

// Each stand-in and the text it stands for.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// Replaces every stand-in by its text; what a replacement brings in is not
// looked at again.
std::string Expand(std::string text, const Placeholders& placeholders);
std::vector<std::string> Expand(std::vector<std::string> lines, const Placeholders& placeholders);

// The CR LF lines of a data transfer's text; a last line without its CR LF
// ends in "<no CR LF>", so a test sees it.
std::vector<std::string> SplitLines(const std::string& text);

// Sends each step's command and checks the reply, both expanded.
void Play(FtpTestClient& client, const std::vector<Step>& steps, const Placeholders& placeholders);

} // namespace quill::test
