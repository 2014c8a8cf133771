#pragma once
// The principal class, TarnWickFinderSync, described once as data, and the process
// entry point that registers it.
//
// Each host builds the class from this description: the macOS host with the
// Objective-C runtime (an IMP per method that calls the method's body), the recording
// host in its own registry. Bodies reach the behaviour in finder.hpp.

#include <string_view>

#include "core/rules/host.hpp"

namespace tarnwick::finder {

inline constexpr std::string_view kPrincipalClassName = "TarnWickFinderSync";
inline constexpr std::string_view kPrincipalSuperclassName = "FIFinderSync";

// The class: superclass FIFinderSync; in this order dealloc, the NSObject protocol,
// init, openWithTarnWick:, openFolder:, the FIFinderSync protocol, menuForMenuKind:,
// requestBadgeIdentifierForURL:, endObservingDirectoryAtURL:; then the instance
// variables "ivars" and "drop_flag". Built once; lives for the process.
const ClassDescription& principal_class();

// The process entry point's whole body: registers the principal class through `host`
// unless this process already has (any failure to register is fatal, with its reason), then runs the
// extension main routine with a copy of the arguments until it returns.
void run(Host& host, int argc, char** argv);

}  // namespace tarnwick::finder
