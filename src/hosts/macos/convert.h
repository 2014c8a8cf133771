#pragma once
// Conversions between the core's plain values and Foundation and AppKit objects.
// An Objective-C++ header, for the .mm files of this folder only: C++ code sees the
// platform through core/rules/host.hpp alone.
//
// Memory is managed by hand (no ARC): objects returned here are autoreleased, and an
// Image handle owns one retain of its NSImage.

#if !defined(__OBJC__)
#error "convert.h declares Objective-C types: include it from .mm files only"
#endif

#import <AppKit/AppKit.h>

#include <string>

#include "core/rules/host.hpp"

namespace tarnwick::finder::macos {

// UTF-8 text as an NSString; nil when the bytes are not UTF-8.
NSString* ns_string(const std::string& text);
// An NSString's UTF-8 text; empty for nil.
std::string utf8(NSString* string);

// What the core looks at in a URL Finder hands over; everything missing for nil.
FileItem file_item(NSURL* url);
// fileURLWithPath:; nil for a path that is empty or not UTF-8, which names no file.
NSURL* file_url(const std::string& path);

// A handle that keeps `image` retained until its last copy goes; null for nil.
Image image_handle(NSImage* image);
// The NSImage a handle holds; nil for a null handle.
NSImage* ns_image(const Image& image);

// The core's menu as an NSMenu. Its items get no target: Finder sends their action to
// the principal object whatever the target says.
NSMenu* ns_menu(const Menu& menu);

}  // namespace tarnwick::finder::macos
