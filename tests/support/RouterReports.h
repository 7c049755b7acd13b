// A home router's report as the share gives it to its front ends, made by
// tests of what the report changes (links, the status row, the invitation).
#pragma once

#include "Share.h"

namespace quill::test {

inline Share::RouterReach RouterReport(
    Share::RouterReach::State state, const char* external = "", int ftp = 0, int http = 0)
{
    Share::RouterReach reach;
    reach.state = state;
    reach.externalAddress = external;
    reach.ftpPort = ftp;
    reach.httpPort = http;
    return reach;
}

} // namespace quill::test
