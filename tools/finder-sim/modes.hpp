#pragma once
// finder-sim's two ways of playing Finder. Each runs as the body of the extension
// main routine, for the life of the process, and returns the exit code.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "options.hpp"
#include "simulator.hpp"

namespace tarnwick::findersim {

// Reads commands from `in` (commands.hpp) until {"op":"quit"} or the end of input,
// then releases every object. A bad line is reported on stderr and skipped.
int run_commands(Objects& objects, Output& out, std::istream& in);

// The badges Finder shows, as the host's calls set them. Fed from the host's
// listener (any thread, under the host's record lock); read by the watch loop.
class BadgeBoard {
 public:
  void on_call(const boost::json::object& call);

  struct Snapshot {
    std::uint64_t version = 0;
    std::map<std::string, std::string> badges;  // path -> identifier, non-empty only
    std::set<std::string> answered;             // paths that got any identifier
    std::map<std::string, std::string> labels;  // identifier -> label it was registered with
  };
  Snapshot snapshot() const;
  // Waits until the version differs from `seen`; false at the timeout.
  bool wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Snapshot state_;
};

// Creates one object, asks badges for every item under the options' folders, and
// draws them as a tree, again whenever a badge changes, until SIGINT or SIGTERM or
// the options' --seconds; then releases the object.
int run_watch(Objects& objects, const Options& options, const BadgeBoard& board);

}  // namespace tarnwick::findersim
