#pragma once
// The macOS host: every Host operation as the AppKit, FinderSync, Foundation,
// libdispatch or Objective-C runtime call that performs it (host.mm, runtime.mm).
// A plain C++ header: the Objective-C stays in the .mm files.

#include <memory>

#include "core/rules/host.hpp"

namespace tarnwick::finder::macos {

// The process's host. A class it registers keeps it alive for the rest of the process,
// as the runtime keeps the class.
std::shared_ptr<Host> make_host();

}  // namespace tarnwick::finder::macos
