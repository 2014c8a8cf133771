#include "hosts/macos/convert.h"

#import <objc/runtime.h>

namespace tarnwick::finder::macos {
namespace {

// AppKit raises on a nil title; a title that is not UTF-8 shows as empty instead.
NSString* title_string(const std::string& text) {
  NSString* string = ns_string(text);
  return string != nil ? string : @"";
}

}  // namespace

NSString* ns_string(const std::string& text) {
  return [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding] autorelease];
}

std::string utf8(NSString* string) {
  const char* bytes = [string UTF8String];
  return bytes != nullptr ? std::string(bytes) : std::string();
}

FileItem file_item(NSURL* url) {
  FileItem item;
  if (NSString* path = [url path]) item.path = utf8(path);
  item.has_directory_path = [url hasDirectoryPath];
  if (NSString* extension = [url pathExtension]) item.extension = utf8(extension);
  return item;
}

NSURL* file_url(const std::string& path) {
  NSString* string = path.empty() ? nil : ns_string(path);
  return string != nil ? [NSURL fileURLWithPath:string] : nil;
}

Image image_handle(NSImage* image) {
  if (image == nil) return nullptr;
  return Image(CFBridgingRetain(image), [](const void* retained) { CFRelease(retained); });
}

NSImage* ns_image(const Image& image) { return (__bridge NSImage*)image.get(); }

NSMenu* ns_menu(const Menu& menu) {
  NSMenu* result = [[[NSMenu alloc] initWithTitle:title_string(menu.title)] autorelease];
  for (const MenuItem& entry : menu.items) {
    NSMenuItem* item = [[[NSMenuItem alloc] initWithTitle:title_string(entry.title)
                                                   action:sel_registerName(entry.action.c_str())
                                            keyEquivalent:@""] autorelease];
    if (entry.application_icon_image) [item setImage:[NSImage imageNamed:NSImageNameApplicationIcon]];
    [result addItem:item];
  }
  return result;
}

}  // namespace tarnwick::finder::macos
