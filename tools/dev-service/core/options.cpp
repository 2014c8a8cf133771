/*
 * Turns the argument list into an Options value in one pass from left to right, stopping at the
 * first error. An argument is split into a name and an optional inline value, then a branch for
 * that name asks either the flag or the value helper how to treat it. When an option is repeated
 * the last one wins, except that vaults accumulate.
 */
#include "options.hpp"

#include <charconv>

namespace tarnwick::devservice {

namespace {

// Carries no value type, so the helpers and parse_options can all return it although their
// Expected types differ.
Unexpected<std::string> error(std::string message) { return Unexpected{std::move(message)}; }

}  // namespace

bool is_usable_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (const char c : token) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

Expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits, so "--vault=a=/x" gives the name "--vault" and the value "a=/x".
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // "--log=" is refused as well, since an empty inline value still counts as present.
    auto flag = [&]() -> Expected<void, std::string> {
      if (inline_value) return error(std::string(name) + " takes no value");
      return {};
    };
    // Advances the loop's own index when it takes the next argument, so a branch must call it only
    // once. That argument is taken whatever it looks like: "--state --log" names a state file
    // "--log".
    auto value = [&]() -> Expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return error(std::string(name) + " needs a value");
      return args[++i];
    };

    if (name == "--help" || name == "-h") {
      if (auto ok = flag(); !ok) return Unexpected{ok.error()};
      options.help = true;
    } else if (name == "--log") {
      if (auto ok = flag(); !ok) return Unexpected{ok.error()};
      options.log = true;
    } else if (name == "--remove-handoff-on-exit") {
      if (auto ok = flag(); !ok) return Unexpected{ok.error()};
      options.remove_handoff_on_exit = true;
    } else if (name == "--port") {
      auto text = value();
      if (!text) return Unexpected{text.error()};
      std::uint16_t port = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
      // 65536 does not fit the 16-bit port and sets ec, while "80x" stops early and fails the end
      // check.
      if (text->empty() || ec != std::errc{} || end != text->data() + text->size()) {
        return error("--port needs a number from 0 to 65535, not \"" + std::string(*text) + "\"");
      }
      options.port = port;
    } else if (name == "--vault") {
      auto text = value();
      if (!text) return Unexpected{text.error()};
      const std::size_t equals = text->find('=');
      // The first "=" separates the two, so DIR may contain one but ID may not: "a=/x=y" gives "a"
      // and "/x=y". Neither side may be empty.
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == text->size()) {
        return error("--vault needs ID=DIR, not \"" + std::string(*text) + "\"");
      }
      options.vaults.push_back(VaultSpec{std::string(text->substr(0, equals)), std::string(text->substr(equals + 1))});
    } else if (name == "--state" || name == "--handoff" || name == "--token") {
      auto text = value();
      if (!text) return Unexpected{text.error()};
      if (text->empty()) return error(std::string(name) + " needs a non-empty value");
      if (name == "--token" && !is_usable_token(*text)) {
        return error("--token must be printable ASCII without spaces");
      }
      // Any name other than the first two lands in token, so a further option added to this branch
      // needs its own case here.
      auto& slot = name == "--state" ? options.state_file : name == "--handoff" ? options.handoff : options.token;
      slot = std::string(*text);
    } else if (name == "--fault") {
      auto text = value();
      if (!text) return Unexpected{text.error()};
      auto fault = parse_fault(*text);
      if (!fault) return Unexpected{"--fault: " + fault.error()};
      options.fault = *fault;
    } else {
      // No value has been consumed at this point, so args[i] is still the whole argument as typed,
      // including any "=value".
      return error("unknown option \"" + std::string(args[i]) + "\" (see --help)");
    }
  }
  return options;
}

// The view refers to a string literal and stays valid for the whole run. The text is kept by hand,
// separate from the branches in parse_options.
std::string_view usage() noexcept {
  return R"(usage: tw-dev-service [options]

A development stand-in for the main application's local service on 127.0.0.1.
Prints {"event":"listening","port":N} on stdout once it accepts connections.

  --port N                  port to listen on; 0 (the default) picks a free one
  --vault ID=DIR            an open vault (repeatable); relative DIRs are made absolute
  --state FILE              initial badges: a JSON object {"/path": "conflict"|"unsaved"|null}
  --handoff FILE            write the hand-off file there (mode 0600, replaced atomically)
  --token TOKEN             bearer token; a random one when absent
  --fault SPEC              delay=MS | never-answer | close-mid-body | status-500 |
                            huge-content-length | close-without-tcp-close |
                            refuse-streams | none
  --log                     one JSON line per request and stream on stderr
  --remove-handoff-on-exit  delete the hand-off file when stopping
  --help                    this text
)";
}

}  // namespace tarnwick::devservice
