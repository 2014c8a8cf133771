#pragma once
// Percent-encoding of one value placed in a URL of the local service.

#include <string>
#include <string_view>

namespace tarnwick::protocol {

// Encodes `text` as ECMAScript's encodeURIComponent does, byte by byte: ASCII
// letters, digits and the marks ! ' ( ) * - . _ ~ stay; every other byte becomes
// "%" and two upper-case hexadecimal digits. The result is ASCII.
//
//   encode_component("a b/é") == "a%20b%2F%C3%A9"
std::string encode_component(std::string_view text);

}  // namespace tarnwick::protocol
