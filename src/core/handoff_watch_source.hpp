#pragma once
// The platform's half of HandoffWatch: the descriptors and how to read them. The
// portable half (handoff_watch.cpp) splits the path and runs the wait; each
// platform file (handoff_watch_linux.cpp, handoff_watch_mac.cpp) opens a Source.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/handoff_watch.hpp"

namespace tarnwick::finder {

struct HandoffWatch::Source {
  explicit Source(boost::asio::posix::stream_descriptor events) : events(std::move(events)) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Reads every pending event without blocking and notes what they mean in
  // `changed` and `ended`.
  virtual void drain() = 0;
  // Closes every descriptor; a pending wait on `events` ends with operation_aborted.
  virtual void close() = 0;

  // Readable while events are pending; waited on, never read through Asio.
  boost::asio::posix::stream_descriptor events;
  bool changed = false;  // seen, not yet reported
  bool ended = false;    // the watch can no longer report
};

// Opens the platform's watch of `folder` for the entry `name`; nullptr when the
// system gives none.
std::shared_ptr<HandoffWatch::Source> open_handoff_source(const boost::asio::any_io_executor& executor,
                                                          const std::string& folder, const std::string& name);

}  // namespace tarnwick::finder
