#pragma once
// The system played for the macOS sources on Linux: FinderSync's FIFinderSync and
// FIFinderSyncController, the macOS 11/12 symbol images, a headless NSMenu, the main
// queue and NSExtensionMain. What the extension does to it is written down as lines
// of text, in the order done, for example
//   FIFinderSync init
//   setDirectoryURLs /
//   setBadgeImage conflict exclamationmark.triangle.fill whiteColor,systemOrangeColor 24 regular "Conflict"
//   setBadgeIdentifier conflict /v/a.md on the main queue
//   openURL tarnwick://open-file?path=...
// An Objective-C++ header, for the tests' .mm files.

#import <AppKit/AppKit.h>
#import <FinderSync/FinderSync.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::finder::played {

std::vector<std::string> events();
void clear_events();
// The lines that start with `prefix`.
std::vector<std::string> events_starting(const std::string& prefix);

// Finder's selection (selectedItemURLs); nil is no selection.
void set_selection(NSArray<NSURL*>* urls);
// FIFinderSync's init releases its receiver and returns nil from now on.
void set_superclass_init_fails(bool fails);
// How many FIFinderSync objects init and dealloc have seen since the start.
int superclass_inits();
int superclass_deallocs();

// The main queue: work that dispatch_async_f queued, run by the test on its thread.
// Waits until `count` units are queued; false when `timeout` passes first.
bool wait_for_main_queue(std::size_t count, std::chrono::milliseconds timeout);
// Runs the queued units in order, including those queued meanwhile; how many ran.
std::size_t drain_main_queue();

// What NSExtensionMain does once it has found the class the Info.plist names as the
// principal class (Nil when there is none of that name).
void set_extension_main(std::function<int(Class principal_class)> body);

}  // namespace tarnwick::finder::played
