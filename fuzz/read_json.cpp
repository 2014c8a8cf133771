// The JSON reader, both duplicate modes and the message mode, checked against each
// other, against the JSON library's own parser, against reading the same text in
// two pieces, and against reading back the canonical text of what it read.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "protocol/codec.hpp"
#include "protocol/detail/json_reader.hpp"
#include "protocol/json_reader.hpp"

namespace {

namespace json = boost::json;
using namespace tarnwick::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

enum class Numbers {
  Exact,      // same kind and value, doubles bit for bit
  Canonical,  // also an integral double against the integer its canonical text reads as
  Library,    // also a double one unit in the last place away (the JSON library's conversion)
};

bool same_number(const json::value& a, const json::value& b, Numbers numbers) {
  if (a.is_double() && b.is_double()) {
    double const x = a.get_double();
    double const y = b.get_double();
    if (std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y)) return true;
    if (numbers != Numbers::Library) return false;
    // The library's conversion is a few units in the last place off for long digit
    // strings ("92203.80368512233708"), and makes NaN of a zero with a large exponent
    // ("0e461"); the reader's own digits are checked by reading back canonical text.
    if (x == 0 && std::isnan(y)) return true;
    return std::abs(x - y) <= std::max(std::abs(x) * 1e-15, 1e-320);
  }
  if (a.kind() == b.kind()) return a == b;
  if (numbers != Numbers::Canonical || (!a.is_double() && !b.is_double())) return false;
  const json::value& d = a.is_double() ? a : b;
  const json::value& i = a.is_double() ? b : a;
  return d.get_double() == i.to_number<double>();
}

// Same shape, members in the same order, numbers as `numbers` says.
bool same(const json::value& a, const json::value& b, Numbers numbers) {
  if (a.is_number() && b.is_number()) return same_number(a, b, numbers);
  if (a.kind() != b.kind()) return false;
  if (const json::array* aa = a.if_array()) {
    const json::array& bb = b.get_array();
    if (aa->size() != bb.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!same((*aa)[i], bb[i], numbers)) return false;
    }
    return true;
  }
  if (const json::object* ao = a.if_object()) {
    const json::object& bo = b.get_object();
    if (ao->size() != bo.size()) return false;
    auto bi = bo.begin();
    for (const auto& member : *ao) {
      if (member.key() != bi->key() || !same(member.value(), bi->value(), numbers)) return false;
      ++bi;
    }
    return true;
  }
  return a == b;
}

bool all_finite(const json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const json::array* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!all_finite(e)) return false;
    }
  }
  if (const json::object* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!all_finite(m.value())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<const char*>(data), size);

  auto const reject = read_json(text, Duplicates::Reject);
  auto const keep = read_json(text, Duplicates::KeepLast);
  // Rejecting repeated keys only ever fails more.
  if (reject) check(keep && same(*reject, *keep, Numbers::Exact));
  if (!keep) check(!reject);

  const NestedRecord records[] = {{0, "error"}, {1, "recovery"}};
  auto const message = read_json_message(text, records);
  if (reject) check(message.has_value());
  if (message) check(keep && same(*message, *keep, Numbers::Exact));
  if (!keep) check(!message);

  // The JSON library accepts the same texts and builds the same value, but for the
  // last digit of some doubles, and for exponents beyond 32 bits, which it refuses
  // and this reader reads.
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::error_code ec;
  json::value const library = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec != json::error::exponent_overflow) {
    check(!ec == keep.has_value());
    if (keep) check(same(*keep, library, Numbers::Library));
  }

  // Fed in two pieces, the text reads the same.
  std::size_t const split = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view pieces[] = {text.substr(0, split), text.substr(split)};
  auto const pieced = detail::read_json_pieces(pieces, Duplicates::KeepLast);
  check(pieced.has_value() == keep.has_value());
  if (keep) check(same(*pieced, *keep, Numbers::Exact));

  // The canonical text of a value reads back as that value, doubles bit for bit.
  if (keep && all_finite(*keep)) {
    auto const again = read_json(json_stringify(*keep), Duplicates::Reject);
    check(again && same(*again, *keep, Numbers::Canonical));
  }
  return 0;
}
