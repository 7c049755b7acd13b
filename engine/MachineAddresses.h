// The machine's IPv6 addresses, for the links that need no router (a global
// IPv6 address reaches the machine from the internet as it is). The IPv4
// list is LocalIPv4List (SocketApi.h); both read the system's interfaces in
// SocketApi_posix.cpp.
#pragma once

#include <string>
#include <vector>

namespace quill::sockapi {

// The machine's IPv6 addresses (without zone), in the system's order.
std::vector<std::string> LocalIPv6List();

} // namespace quill::sockapi
