// finder-sim: a command-line stand-in for Finder and macOS that runs the TarnWick
// Finder extension through the recording host. See README.md beside this file for
// the modes, options and line formats.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/principal.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "simulator.hpp"

namespace {

using namespace tarnwick::findersim;

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::cerr << "finder-sim: " << options.error() << "\n(finder-sim --help for usage)\n";
    return kUsageError;
  }
  if (options->help) {
    std::cout << usage();
    return 0;
  }
  // A reader of our output that goes away must not stop the extension mid-shutdown.
  std::signal(SIGPIPE, SIG_IGN);

  auto host = make_host(*options);
  Objects objects(host);
  Output out;
  BadgeBoard board;

  if (options->mode == Mode::Watch) {
    host->set_listener([&board](const boost::json::object& call) { board.on_call(call); });
  } else {
    host->set_listener([&out, all = options->all_calls](const boost::json::object& call) {
      if (all || printed_by_default(call)) out.json(call);
    });
  }

  host->set_keep_record(false);  // every call is printed or drawn as it comes; nothing reads them back

  // The extension main routine runs for the life of the process: here, the mode.
  int status = 0;
  host->set_extension_main([&](int, char**) {
    status = options->mode == Mode::Watch ? run_watch(objects, *options, board) : run_commands(objects, out, std::cin);
    return status;
  });
  tarnwick::finder::run(*host, argc, argv);

  if (status != 0) {
    // A worker still running holds the host; leave without tearing down under it.
    std::fflush(stdout);
    std::_Exit(status);
  }
  host->set_listener(nullptr);
  return 0;
}
