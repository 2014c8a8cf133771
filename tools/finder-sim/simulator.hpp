#pragma once
// What both modes share: the recording host set up as the options say, the
// principal class objects created on it, and the output lines.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "hosts/recording/host.hpp"
#include "options.hpp"

namespace tarnwick::findersim {

using finder::recording::RecordingHost;

// A recording host whose main queue runs on its own thread (so badges are applied
// as they arrive, as on macOS), playing the system the options describe. Also sets
// the worker's cadence for every object created from now on.
std::shared_ptr<RecordingHost> make_host(const Options& options);

// Whether a record is printed without --all-calls: everything but the reads of the
// bundle, the images and the selection, the main-queue dispatches (what the
// dispatched work does is printed when it runs) and the log messages.
bool printed_by_default(const boost::json::object& call);

// Lines on stdout, whole and flushed one by one, from any thread.
class Output {
 public:
  void line(std::string_view text);
  void json(const boost::json::object& object);

 private:
  std::mutex mutex_;
};

// A line on stderr: {"error": message}.
void report_error(std::string_view message);

// The principal class objects this run created, in creation order. One thread only.
class Objects {
 public:
  explicit Objects(std::shared_ptr<RecordingHost> host) : host_(std::move(host)) {}

  // Finder creates an object: alloc and init. Its number, or nullopt when the class
  // is not registered.
  std::optional<std::uint64_t> create();
  // The object named, or the newest when none is; nullopt when there is no such one.
  std::optional<std::uint64_t> pick(std::optional<std::uint64_t> id) const;
  // Finder releases the object: its dealloc.
  bool release(std::uint64_t id);
  // Releases every object, oldest first; then waits until their worker threads have
  // ended and the work they left on the main queue has run. False when that takes
  // longer than `timeout`.
  bool release_all(std::chrono::milliseconds timeout);

  RecordingHost& host() const { return *host_; }

 private:
  std::shared_ptr<RecordingHost> host_;
  std::vector<std::uint64_t> live_;
};

// How long the end waits for the worker threads: each stops at its next waiting
// point once cancelled, so this only runs out when one is stuck.
inline constexpr std::chrono::milliseconds kShutdownLimit{15'000};

}  // namespace tarnwick::findersim
