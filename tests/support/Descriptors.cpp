/*
 * Lists the process's open descriptors by reading /proc/self/fd and mapping each number to its
 * readlink target, so a test can compare snapshots taken before and after it runs.
 * SettledDescriptors first drains pending events, so closes that are already queued land before
 * the snapshot. ExpectNoDescriptorLeft keeps taking snapshots until the count falls back to the
 * baseline or the grace period runs out. OpenProcessWideDescriptors opens a listener once, so the
 * engine's process-long reserve is already part of every baseline.
 */
#include "Descriptors.h"

#include "SocketApi.h"

#include "TestLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace quill::test {

Descriptors OpenDescriptors()
{
    Descriptors open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return open;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which strtol cannot parse, and the descriptor of the directory
        // stream itself, which would otherwise show up as a leak in every snapshot.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[512];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // readlink does not add a terminating NUL, so n bounds the string; "?" marks an entry
        // whose link could not be read.
        open[static_cast<int>(fd)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    ::closedir(dir);
    return open;
}

Descriptors SettledDescriptors()
{
    DrainEvents();
    return OpenDescriptors();
}

void ExpectNoDescriptorLeft(const Descriptors& before, std::chrono::milliseconds grace)
{
    Descriptors now;
    const bool back = WaitUntil(
        [&] {
            now = OpenDescriptors();
            // Only counts are compared while waiting. The per-descriptor listing is built only on
            // failure: with before {0,1,2,5} and now {0,1,2,5,9}, it names "9 -> socket:[...]".
            return now.size() <= before.size();
        },
        grace);
    if (back)
        return;
    std::string left;
    for (const auto& [fd, target] : now) {
        const auto was = before.find(fd);
        if (was == before.end() || was->second != target)
            left += "\n  " + std::to_string(fd) + " -> " + target;
    }
    ADD_FAILURE() << now.size() - before.size() << " more descriptor(s) open than before the test:" << left;
}

void OpenProcessWideDescriptors()
{
    // A function-local static runs its initialiser once per process, however many fixtures call
    // this.
    static const bool opened = [] {
        sockapi::OpenListener("127.0.0.1", "0", 1); // closed at once; its reserve stays
        return true;
    }();
    (void)opened;
}

} // namespace quill::test
