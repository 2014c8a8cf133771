#pragma once
// The command line of tw-dev-service (see tools/dev-service/README.md).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"
#include "protocol/expected.hpp"
#include "state.hpp"

namespace tarnwick::devservice {

struct Options {
  std::uint16_t port = 0;                 // --port N; 0: any free port
  std::vector<VaultSpec> vaults;          // --vault ID=DIR, repeatable, in order
  std::optional<std::string> state_file;  // --state FILE
  std::optional<std::string> handoff;     // --handoff FILE
  std::optional<std::string> token;       // --token TOKEN; random when absent
  Fault fault;                            // --fault SPEC
  bool log = false;                       // --log
  bool remove_handoff_on_exit = false;    // --remove-handoff-on-exit
  bool help = false;                      // --help
};

// Parses the arguments after the program name. Options take their value as the next
// argument or after "=" ("--port 0", "--port=0"). The message says what is wrong.
Expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// Whether `token` can be sent as "Bearer <token>": non-empty, printable ASCII, no space.
bool is_usable_token(std::string_view token) noexcept;

std::string_view usage() noexcept;

}  // namespace tarnwick::devservice
