#pragma once
// finder-sim's command line: the system it plays (information dictionary,
// localisation table, missing symbols), the worker's cadence, and the mode.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/worker.hpp"
#include "protocol/expected.hpp"

namespace tarnwick::findersim {

// The value the macOS bundle is built with unless configured otherwise, so that a
// bare `finder-sim` looks where the installed extension looks.
inline constexpr std::string_view kDefaultHandoffValue = "Library/Application Support/TarnWick/handoff.json";
inline constexpr std::string_view kHandoffKey = "TWHandoffPath";

enum class Mode { Commands, Watch };

struct Options {
  Mode mode = Mode::Commands;
  bool help = false;

  // The information dictionary; starts as {"TWHandoffPath": kDefaultHandoffValue}.
  boost::json::object info;
  std::map<std::string, std::string> strings;  // --strings FILE, read and checked
  std::set<std::string> missing_symbols;       // --no-symbol NAME
  finder::Timing timing;                       // the product's cadence unless changed
  bool all_calls = false;                      // also print the reads of the bundle, images and selection

  // Watch mode.
  std::vector<std::string> directories;         // absolute
  std::optional<std::chrono::seconds> seconds;  // stop after this long; otherwise at SIGINT/SIGTERM
};

// Parses the arguments after the program name; relative paths are made absolute
// against the current directory, and the --strings file is read. The error is a
// one-line message for the user.
Expected<Options, std::string> parse_options(const std::vector<std::string_view>& args);

std::string usage();

}  // namespace tarnwick::findersim
