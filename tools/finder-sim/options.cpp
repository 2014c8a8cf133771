/*
 * Turns the command line into an Options value, or into a message about the first thing found
 * wrong. The mode is settled before the loop, since whether folders and --seconds are accepted
 * depends on it. The lambdas inside the loop share its index, so taking a separate value also
 * steps past that argument. The --strings file is read while parsing, so main reports a bad table
 * before it makes a host.
 */
#include "options.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/json_reader.hpp"

namespace tarnwick::findersim {
namespace {

namespace json = boost::json;
using Error = Unexpected<std::string>;

constexpr std::int64_t kMaxMilliseconds = 3'600'000;
constexpr std::int64_t kMaxSeconds = 86'400;

// The whole text must be a decimal number from low to high, both included. from_chars reports
// overflow through ec and stops at the first character it can't use, so the end check is what
// turns down "12x". With the range 1 to 86400, "86400" passes and "86401" gives nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// Works on the text of the path without resolving links: in /tmp, "a/../b/" becomes "/tmp/b".
// Trailing slashes must go because the watch joins folder, slash and name, and looks badges up by
// the exact string.
std::string absolute(std::string_view path) {
  std::error_code ec;
  auto result = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  std::string text = result.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

Expected<std::map<std::string, std::string>, std::string> read_strings(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"cannot open " + file};
  std::ostringstream text;
  text << in.rdbuf();
  // Asking for duplicates to be rejected keeps a repeated key from passing with just one of its
  // values.
  auto value = protocol::read_json(text.str(), protocol::Duplicates::Reject);
  if (!value) return Error{file + ": " + value.error()};
  if (!value->is_object()) return Error{file + ": not a JSON object"};
  std::map<std::string, std::string> table;
  for (const auto& member : value->as_object()) {
    if (!member.value().is_string())
      return Error{file + ": the value of \"" + std::string(member.key()) + "\" is not a string"};
    table.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return table;
}

}  // namespace

Expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  // Set before the loop so that --info and --handoff can overwrite it and --no-info can erase it;
  // the last of these options to name the key wins.
  options.info[kHandoffKey] = kDefaultHandoffValue;

  std::size_t i = 0;
  // Only the first argument selects the mode; a later bare "watch" is a folder in watch mode and
  // an error otherwise.
  if (!args.empty() && args[0] == "watch") {
    options.mode = Mode::Watch;
    ++i;
  }

  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (options.mode != Mode::Watch)
        return Error{"unexpected argument " + std::string(arg) + " (folders are for `watch`)"};
      options.directories.push_back(absolute(arg));
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Splitting at the first '=' leaves any others in the value: --info=A=b=c gives the name
    // --info and the value "A=b=c", which the --info branch splits into "A" and "b=c".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto flag = [&](bool& target) -> Expected<void, std::string> {
      if (inline_value) return Error{std::string(name) + " takes no value"};
      target = true;
      return {};
    };
    // Without an inline value this consumes the next argument by advancing i, so call it at most
    // once per option. An empty inline value, as in --info=, still counts as given.
    auto value = [&]() -> Expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Error{std::string(name) + " needs a value"};
      return args[++i];
    };
    auto milliseconds = [&](std::chrono::milliseconds& target, std::int64_t low) -> Expected<void, std::string> {
      auto text = value();
      if (!text) return Error{text.error()};
      const auto n = parse_integer(*text, low, kMaxMilliseconds);
      if (!n) {
        return Error{std::string(name) + " takes milliseconds from " + std::to_string(low) + " to " +
                     std::to_string(kMaxMilliseconds)};
      }
      target = std::chrono::milliseconds(*n);
      return {};
    };

    // Branches that don't assign this return their own errors and leave it as success; the check
    // after the chain serves those that use flag or milliseconds.
    Expected<void, std::string> done;
    if (name == "--help" || name == "-h") {
      done = flag(options.help);
    } else if (name == "--all-calls") {
      done = flag(options.all_calls);
    } else if (name == "--info") {
      auto text = value();
      if (!text) return Error{text.error()};
      const auto eq = text->find('=');
      if (eq == std::string_view::npos || eq == 0) return Error{"--info takes KEY=VALUE"};
      options.info[text->substr(0, eq)] = text->substr(eq + 1);
    } else if (name == "--no-info") {
      auto key = value();
      if (!key) return Error{key.error()};
      options.info.erase(*key);
    } else if (name == "--handoff") {
      auto file = value();
      if (!file) return Error{file.error()};
      options.info[kHandoffKey] = absolute(*file);  // an absolute value replaces the home directory
    } else if (name == "--strings") {
      auto file = value();
      if (!file) return Error{file.error()};
      auto table = read_strings(std::string(*file));
      if (!table) return Error{table.error()};
      // A second --strings replaces the whole table, whereas each --no-symbol adds to its set.
      options.strings = std::move(*table);
    } else if (name == "--no-symbol") {
      auto symbol = value();
      if (!symbol) return Error{symbol.error()};
      options.missing_symbols.emplace(*symbol);
    } else if (name == "--roots-interval-ms") {
      done = milliseconds(options.timing.roots_interval, 1);
    } else if (name == "--flush-delay-ms") {
      done = milliseconds(options.timing.flush_delay, 0);
    } else if (name == "--refresh-delay-ms") {
      done = milliseconds(options.timing.refresh_delay, 0);
    } else if (name == "--call-timeout-ms") {
      done = milliseconds(options.timing.call_timeout, 1);
    } else if (name == "--seconds") {
      if (options.mode != Mode::Watch) return Error{"--seconds is for `watch`"};
      auto text = value();
      if (!text) return Error{text.error()};
      const auto n = parse_integer(*text, 1, kMaxSeconds);
      if (!n) return Error{"--seconds takes a whole number from 1 to " + std::to_string(kMaxSeconds)};
      options.seconds = std::chrono::seconds(*n);
    } else {
      return Error{"unknown option " + std::string(name)};
    }
    if (!done) return Error{done.error()};
  }

  // Has to wait until the loop ends because folders may follow the options; --help lifts the
  // requirement so that `watch --help` works.
  if (options.mode == Mode::Watch && options.directories.empty() && !options.help) {
    return Error{"watch needs at least one folder"};
  }
  return options;
}

// The defaults and product timings are plain text here, so a change to kDefaultHandoffValue must
// be repeated by hand.
std::string usage() {
  return R"(usage: finder-sim [OPTION...]              commands on stdin, host calls on stdout
       finder-sim watch [OPTION...] DIR...   the folders as a tree with their badges

Plays Finder and macOS for the TarnWick Finder extension (see README.md).

  --handoff FILE         the hand-off file (same as --info TWHandoffPath=<absolute FILE>)
  --info KEY=VALUE       a string in the bundle's information dictionary; an absolute
                         TWHandoffPath replaces the home directory
                         (default: TWHandoffPath=Library/Application Support/TarnWick/handoff.json)
  --no-info KEY          leave KEY out of the information dictionary
  --strings FILE         the localisation table, a JSON object of strings
  --no-symbol NAME       the system has no symbol image NAME (repeatable)
  --roots-interval-ms N  roots query period (product: 30000)
  --flush-delay-ms N     first badge request to badges query (product: 100)
  --refresh-delay-ms N   vault change to refresh of its badges (product: 500)
  --call-timeout-ms N    time limit of each call to the service (product: 3000)
  --all-calls            also print the reads (bundle, images, selection, main-queue dispatch) and the logs
  --seconds N            watch: stop after N seconds (default: at Ctrl-C)
  --help                 this text

Commands, one JSON object per line: {"op":"init"} {"op":"dealloc"} {"op":"badge","path":P}
{"op":"end-observing","path":P} {"op":"select","items":[{"path":P,"directory":false}]}
{"op":"menu","kind":"items"} {"op":"action","selector":"openWithTarnWick:"}
{"op":"sleep","ms":N} {"op":"quit"}; "instance":N picks an object (default: the newest).
)";
}

}  // namespace tarnwick::findersim
