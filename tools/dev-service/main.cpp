// tw-dev-service: a development stand-in for the main application's local service.
// See README.md beside this file for the options, endpoints and output lines.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/handoff.hpp"
#include "core/options.hpp"
#include "core/server.hpp"

namespace {

using namespace tarnwick::devservice;

// Exit codes: 2 for bad options, vaults or state file, 1 when the service cannot be brought up
// (random bytes, port or handoff file).
constexpr int kUsageError = 2;
constexpr int kStartError = 1;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kNonceBytes = 6;

int fail(int code, std::string_view message) {
  std::cerr << "tw-dev-service: " << message << '\n';
  return code;
}

tarnwick::Expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tarnwick::Unexpected{"cannot open " + path};
  std::ostringstream text;
  // Copying an empty file sets failbit on `text` only, so the result is an empty string;
  // parse_badge_state then decides what to make of it.
  text << in.rdbuf();
  if (in.bad()) return tarnwick::Unexpected{"cannot read " + path};
  return text.str();
}

int run(const Options& options) {
  ServiceConfig config;
  // Taken by value, so that the root can be rewritten and the copy moved into the configuration
  // while `options` stays unchanged.
  for (VaultSpec vault : options.vaults) {
    std::error_code ec;
    // Relative roots are resolved against the working directory before validate_vaults, which
    // refuses them: started in "/work", "notes" becomes "/work/notes".
    if (!vault.root.starts_with('/')) vault.root = std::filesystem::absolute(vault.root, ec).string();
    if (ec) return fail(kUsageError, "cannot make the root of vault " + vault.id + " absolute: " + ec.message());
    config.vaults.push_back(std::move(vault));
  }
  if (auto valid = validate_vaults(config.vaults); !valid) return fail(kUsageError, valid.error());

  if (options.state_file) {
    auto text = read_file(*options.state_file);
    if (!text) return fail(kUsageError, text.error());
    auto badges = parse_badge_state(*text);
    if (!badges) return fail(kUsageError, *options.state_file + ": " + badges.error());
    config.badges = std::move(*badges);
  }

  if (options.token) {
    config.token = *options.token;
  } else {
    auto token = random_hex(kTokenBytes);
    if (!token) return fail(kStartError, token.error());
    config.token = std::move(*token);
  }
  auto nonce = random_hex(kNonceBytes);
  if (!nonce) return fail(kStartError, nonce.error());
  config.nonce = std::move(*nonce);
  config.fault = options.fault;
  // Copied because `config` is moved into the server below, and the handoff file still needs the
  // token after that.
  const std::string token = config.token;

  Logger log;
  if (options.log) {
    log = [](std::string_view line) { std::cerr << line << std::endl; };
  }

  // The hint 1 matches the single thread that calls io.run(); State has no locking and depends on
  // that.
  boost::asio::io_context io(1);
  Server server(io, std::move(config), std::move(log));
  // Listening comes before the handoff and the output line, as both report the port that listen()
  // returns and not the one asked for.
  auto port = server.listen(options.port);
  if (!port) return fail(kStartError, port.error());

  // Written before the "listening" line, so whoever waits for that line finds the file already in
  // place.
  if (options.handoff) {
    if (auto written = write_handoff(*options.handoff, *port, token); !written)
      return fail(kStartError, written.error());
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    // The handler also runs when the wait is cancelled, with `ec` set; only a real signal stops
    // the server.
    if (!ec) server.stop();
  });
  server.start();

  // std::endl flushes, so a parent process reading through a pipe gets the line now and not when
  // the buffer fills.
  std::cout << R"({"event":"listening","port":)" << *port << "}" << std::endl;

  io.run();

  // Reached only once io.run() has returned; a process killed outright leaves the file behind.
  if (options.handoff && options.remove_handoff_on_exit) std::remove(options.handoff->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) return fail(kUsageError, options.error());
  // Help is answered before run(), so no port is opened and no file written.
  if (options->help) {
    std::cout << usage();
    return 0;
  }
  // A reader of our stdout or stderr that goes away must not kill the service mid-reply.
  std::signal(SIGPIPE, SIG_IGN);
  return run(*options);
}
