#pragma once
// The tarnwick:// URLs that hand an item to the main application. This encoding is
// the boundary between a Finder path and the application's URL handler.

#include <string>
#include <string_view>

namespace tarnwick::finder {

// The path as it goes into an open URL: every byte except ASCII letters, digits and
// "-._~/" becomes "%" and two upper-case hex digits. The application decodes the
// query value back to exactly these bytes, whatever the path holds ("?", "#", "&",
// "%", "+", spaces, line breaks, non-ASCII):
//   "/Notes/a b?.md"  ->  "/Notes/a%20b%3F.md"
std::string encode_open_path(std::string_view path);

// "tarnwick://" + action + "?path=" + encode_open_path(path).
std::string open_link_url(std::string_view action, std::string_view path);

}  // namespace tarnwick::finder
