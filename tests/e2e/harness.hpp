#pragma once
// The two tools as the end-to-end tests run them: tw-dev-service, driven through its
// control endpoints, and finder-sim, driven through its command and call lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "child_process.hpp"

namespace tarnwick::e2e {

// Generous: the machine may be busy; each step takes milliseconds when it is not.
inline constexpr std::chrono::milliseconds kStepLimit{10'000};

inline constexpr std::string_view kToken = "e2e-token";

struct HttpAnswer {
  unsigned status = 0;  // 0 when the request could not be made
  boost::json::value body;
};

class DevService {
 public:
  // Starts the service on a free port with `token` (the test's unless told), writing
  // its hand-off file to `handoff`, plus `args`; waits for its listening line.
  DevService(const std::filesystem::path& handoff, const std::vector<std::string>& args,
             const std::filesystem::path& stderr_file, std::string token = std::string(kToken));

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // A control request, as curl would send it. `body` is sent as its JSON text unless null.
  HttpAnswer control(std::string_view method, std::string_view target, const boost::json::value& body = nullptr);
  boost::json::object stats();
  // Polls /dev/stats until `done` holds for it; the last stats read, or nullopt when
  // kStepLimit passed first.
  std::optional<boost::json::object> wait_for_stats(const std::function<bool(const boost::json::object&)>& done);

  // Stops it as a user would (SIGTERM); its exit status.
  std::optional<int> stop();

 private:
  std::string token_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

// An integer member of a stats object, with "a.b" reaching into nested objects; 0 when absent.
std::int64_t stat(const boost::json::object& stats, std::string_view path);

class FinderSim {
 public:
  FinderSim(const std::vector<std::string>& args, const std::filesystem::path& stderr_file);

  bool started() const { return process_.started(); }
  // Sends one command line: the object's JSON text, or `text` as it is.
  void send(const boost::json::object& command);
  void send_text(std::string_view text);

  // Reads lines until one matches; every line read is kept. nullopt at the timeout.
  std::optional<boost::json::object> wait_for(const std::function<bool(const boost::json::object&)>& match,
                                              std::chrono::milliseconds timeout = kStepLimit);
  // Every line read so far, in order.
  const std::vector<boost::json::object>& lines() const { return lines_; }
  // The lines read so far as text, for failure messages.
  std::string transcript() const;

  // Ends its input, reads the rest of its lines and waits for it to exit.
  std::optional<int> finish();

 private:
  ChildProcess process_;
  std::vector<boost::json::object> lines_;
};

// Whether `line` is the call `name` and, for each pair of `fields`, has that string member.
bool is_call(const boost::json::object& line, std::string_view name,
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// A new directory below /tmp whose name starts with `prefix`; empty when none could be made.
std::filesystem::path make_temp_dir(std::string_view prefix);
// Writes `text` to `path`, making its directories first.
void write_file(const std::filesystem::path& path, std::string_view text);

// The paths of tools/, as built next to the tests.
std::string finder_sim_binary();
std::string dev_service_binary();

}  // namespace tarnwick::e2e
