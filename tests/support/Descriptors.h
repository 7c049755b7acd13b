// What the process holds open, to tell that a test gave back every socket,
// file and pipe it used.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace quill::test {

// Each open descriptor and what it refers to ("socket:[123]", a path...).
using Descriptors = std::map<int, std::string>;

Descriptors OpenDescriptors();

// The open descriptors once the events pending now have been processed.
Descriptors SettledDescriptors();

// The engine keeps a few descriptors for the life of the process from its
// first listener on (a reserve for when descriptors run out); this opens
// them once, so that no test is charged for them.
void OpenProcessWideDescriptors();

// Fails the current test, naming what is left open, when the process still
// holds more descriptors than `before` once the loop has had up to `grace`
// to finish closing.
void ExpectNoDescriptorLeft(
    const Descriptors& before, std::chrono::milliseconds grace = std::chrono::seconds(2));

} // namespace quill::test
