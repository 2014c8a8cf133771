#pragma once
// A hint that the hand-off file may have changed, so the worker can refresh its
// roots at once rather than at its next periodic refresh.
//
// The watch is on the folder that holds the file, because the main application may
// write the file as a temporary file renamed into place, and a watch on the file
// alone would stay on the old, replaced one. It reports, for the file's own name
// only: created, written in place and closed, renamed into place, replaced, removed.
// Other names in the folder do not count (on macOS they cost a look at the file,
// never a report unless the file itself differs). On macOS a write in place is
// reported at the write, not at the close.
//
// It is a hint, not a change log: several changes that arrive together complete one
// wait, one change may be reported twice (a create, then its close), and a report
// does not say what changed. The caller debounces and reads the file itself.
// Nothing is lost while no wait runs: a change made between two waits completes
// the next one at once.
//
// When no watch can be had (the folder is missing, the system refuses one: too many
// watches, the sandbox) or once a watch has ended, the periodic refresh still holds.
//
// Platforms: inotify on Linux (handoff_watch_linux.cpp), kqueue on macOS
// (handoff_watch_mac.cpp); CMake picks the file by its name.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::finder {

class HandoffWatch {
 public:
  // Watches the folder that holds `file` (the hand-off file's full path) on
  // `executor`, where its waits must run. nullptr when no watch can be had. The
  // file itself need not exist.
  static std::unique_ptr<HandoffWatch> start(const boost::asio::any_io_executor& executor, const std::string& file);

  // Closes the watch's descriptors; on the executor's thread, like the waits. A
  // wait still pending ends with boost::asio::error::operation_aborted.
  ~HandoffWatch();
  HandoffWatch(const HandoffWatch&) = delete;
  HandoffWatch& operator=(const HandoffWatch&) = delete;

  // Completes with true once the file may have changed since the last wait
  // returned (at once if it already has), and with false once the watch can no
  // longer report: the folder was removed or renamed, or the descriptor failed.
  // After false every further wait returns false at once: drop the watch and
  // refresh (a change seen together with the end is reported first, as true).
  // Honours Asio's per-operation cancellation: a cancelled wait ends with
  // boost::asio::error::operation_aborted (thrown), leaves nothing pending and
  // loses no change. One wait at a time, on the watch's executor.
  boost::asio::awaitable<bool> changed();

  // The platform's descriptors (handoff_watch_source.hpp).
  struct Source;

 private:
  explicit HandoffWatch(std::shared_ptr<Source> source);
  std::shared_ptr<Source> source_;
};

}  // namespace tarnwick::finder
