// The encodings that carry outside text into URLs, on arbitrary bytes: a Finder path
// into a tarnwick:// open URL, and a value into the event stream's query string.
// Each must stay one query value (no "&", "#", "?" or "=" of its own) and decode back
// to exactly the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rules/open_url.hpp"
#include "protocol/routes.hpp"
#include "support/percent.hpp"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every "%" starts an upper-case escape, every other byte is in `kept`.
void check_escaped(std::string_view encoded, std::string_view kept) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      check(i + 2 < encoded.size() && upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]));
      i += 2;
    } else {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      check(alnum || kept.find(c) != std::string_view::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string path = finder::encode_open_path(text);
  check_escaped(path, "-._~/");
  check(testing::percent_decode(path) == text);
  const std::string url = finder::open_link_url("open-file", text);
  check(url == "tarnwick://open-file?path=" + path);

  const std::string component = protocol::encode_component(text);
  check_escaped(component, "!'()*-._~");
  check(testing::percent_decode(component) == text);
  return 0;
}
