#pragma once
// The core messages of the local service: handshake, query and error bodies.
//
// Written messages (HandshakeRequest, QueryEnvelope) convert to an insertion-ordered
// JSON object whose keys follow the field order below; an absent optional field is
// left out, never written as null. json_stringify of that value is the body.
//
// Read messages (HandshakeResponse, QueryResponse, WireErrorBody) are read from the
// reply body bytes strictly: the body is one JSON value followed only by whitespace;
// a key given twice in the message or its WireError or WireErrorRecovery fails (the
// free-form values they carry, such as a query's result, keep the last of a repeated
// key, as every result does); an unknown key fails (WireErrorRecovery skips unknown
// keys); a missing required key fails; an optional key that is null reads as absent;
// unsigned 32-bit fields accept only JSON integers 0..4294967295. A failed read is a
// message saying what was wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "protocol/expected.hpp"

namespace tarnwick::protocol {

// The only protocol version this client speaks.
inline constexpr std::uint32_t kProtocolVersion = 1;

enum class ClientRole { Desktop, DesktopMain, Cli, Renderer };
enum class QueryIntent { Visible, Prefetch };

std::string_view to_text(ClientRole role);     // "desktop", "desktop-main", "cli", "renderer"
std::string_view to_text(QueryIntent intent);  // "visible", "prefetch"

struct HandshakeRequest {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string client_id;
  ClientRole role = ClientRole::Desktop;
  std::optional<std::string> client_version;
};
boost::json::value to_json(const HandshakeRequest& request);
// The body as sent: json_stringify(to_json(request)).
std::string body_text(const HandshakeRequest& request);

struct QueryEnvelope {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string client_id;
  std::optional<std::string> session_id;
  std::optional<std::string> vault_instance_id;
  std::string consumer_id;
  QueryIntent intent = QueryIntent::Visible;
  boost::json::value query;
};
boost::json::value to_json(const QueryEnvelope& envelope);
// The body as sent, byte for byte json_stringify(to_json(envelope)), written without
// copying the query: a badges query carries hundreds of paths.
std::string body_text(const QueryEnvelope& envelope);

struct WireErrorRecovery {
  std::optional<std::string> hint;
  std::vector<std::string> next;
  std::optional<boost::json::array> candidates;
};

struct WireError {
  std::string code;
  std::string message;
  std::optional<boost::json::value> details;
  std::optional<WireErrorRecovery> recovery;
};

struct HandshakeResponse {
  std::uint32_t protocol_version = 0;
  std::string server_version;
  std::string catalog_revision;
  std::string client_id;
  std::string session_id;

  static Expected<HandshakeResponse, std::string> read(std::string_view body);
};

struct QueryResponse {
  std::string request_id;
  // Allocated from an arena shared with nothing else, released with the result: meant
  // to be decoded and let go.
  std::optional<boost::json::value> result;
  std::optional<WireError> error;

  static Expected<QueryResponse, std::string> read(std::string_view body);
};

struct WireErrorBody {
  WireError error;

  static Expected<WireErrorBody, std::string> read(std::string_view body);
};

}  // namespace tarnwick::protocol
