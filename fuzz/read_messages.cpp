// The three replies of the local service read from arbitrary bytes. A reply that
// reads is a JSON object to the plain reader too, and null never reads as a value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/base.hpp"
#include "protocol/json_reader.hpp"

namespace {

using namespace tarnwick::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view const body(reinterpret_cast<const char*>(data), size);
  auto const handshake = HandshakeResponse::read(body);
  auto const query = QueryResponse::read(body);
  auto const error = WireErrorBody::read(body);
  if (handshake || query || error) {
    auto const value = read_json(body, Duplicates::KeepLast);
    check(value && value->is_object());
  }
  // A body has at most one shape: their required keys exclude each other.
  check(int(handshake.has_value()) + int(query.has_value()) + int(error.has_value()) <= 1);
  if (query && query->result) check(!query->result->is_null());
  if (query && query->error && query->error->details) check(!query->error->details->is_null());
  return 0;
}
