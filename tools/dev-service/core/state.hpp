#pragma once
// What the stand-in service knows: the open vaults with their instance identifiers,
// the badges of paths, and the sessions opened by handshakes.
//
// Paths are compared as text after trailing "/" are stripped (a lone "/" stays); no
// file-system access. Single-threaded: the server touches it from its one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/expected.hpp"

namespace tarnwick::devservice {

enum class Badge { Conflict, Unsaved };

std::string_view to_text(Badge badge);  // "conflict", "unsaved"
std::optional<Badge> badge_from_text(std::string_view text);

// "/a/b/" -> "/a/b"; "/" and "///" -> "/"; "" stays "".
std::string strip_trailing_slashes(std::string_view path);

// Whether `path` is `root` or lies below it (after stripping trailing slashes).
bool path_within(std::string_view root, std::string_view path);

// A vault as a caller names it: a stable identifier and the path of its root folder.
struct VaultSpec {
  std::string id;
  std::string root;
  friend bool operator==(const VaultSpec&, const VaultSpec&) = default;
};

// A vault while it is open. The instance identifier stands for this opening of the
// vault at this root: it is "<id>-<n>", and a vault that moves or is opened again gets
// a new n, so clients can tell a moved vault from the one they knew.
struct OpenVault {
  std::string id;
  std::string root;  // trailing slashes stripped
  std::string instance_id;
  friend bool operator==(const OpenVault&, const OpenVault&) = default;
};

// Checks a vault list before it is installed: identifiers non-empty and distinct,
// roots absolute. The message names the first offending entry.
Expected<void, std::string> validate_vaults(const std::vector<VaultSpec>& vaults);

// Reads a badge state file: one JSON object mapping paths to "conflict", "unsaved" or
// null (no badge). Duplicate keys and any other value are errors.
Expected<std::vector<std::pair<std::string, std::optional<Badge>>>, std::string> parse_badge_state(
    std::string_view text);

class State {
 public:
  // `nonce` makes this run's session identifiers and stream generation unlike those of
  // any other run, so a session from before a restart is never taken for a live one.
  explicit State(std::string nonce);

  // Installs `vaults` (validated) in that order. A vault keeps its instance identifier
  // when its id and root are unchanged; otherwise it gets a new one. Returns the
  // instance identifiers that ended: vaults that went away or moved.
  std::vector<std::string> set_vaults(const std::vector<VaultSpec>& vaults);
  const std::vector<OpenVault>& vaults() const noexcept { return vaults_; }

  // The open vault whose root holds `path`; the deepest root when roots nest.
  const OpenVault* vault_containing(std::string_view path) const;
  const OpenVault* vault_by_instance(std::string_view instance_id) const;
  // Whether `path` is the root of an open vault.
  bool is_vault_root(std::string_view path) const;

  std::optional<Badge> badge(std::string_view path) const;
  // Sets (or with nullopt clears) the badge of `path`; returns the one it had.
  std::optional<Badge> set_badge(std::string_view path, std::optional<Badge> badge);

  // Opens a session for `client_id`; returns its new identifier.
  std::string open_session(std::string client_id);
  // The client identifier of a live session, or nullptr for an unknown one.
  const std::string* session_client(std::string_view session_id) const;
  // Forgets every session; returns how many there were.
  std::size_t forget_sessions();
  std::size_t session_count() const noexcept { return sessions_.size(); }

  // The stream generation of this run, and the next cursor (1, 2, 3, ...).
  const std::string& generation() const noexcept { return generation_; }
  std::uint64_t next_cursor() { return ++cursor_; }

 private:
  std::string nonce_;
  std::string generation_;
  std::vector<OpenVault> vaults_;
  std::map<std::string, std::uint64_t, std::less<>> openings_;  // vault id -> instances made so far
  std::map<std::string, Badge, std::less<>> badges_;            // stripped path -> badge
  std::map<std::string, std::string, std::less<>> sessions_;    // session id -> client id
  std::uint64_t sessions_opened_ = 0;
  std::uint64_t cursor_ = 0;
};

}  // namespace tarnwick::devservice
