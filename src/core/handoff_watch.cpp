#include "core/handoff_watch.hpp"

#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/handoff_watch_source.hpp"

namespace tarnwick::finder {
namespace asio = boost::asio;

namespace {

// A coroutine of its own holding the source: the watch may be destroyed while the
// wait is suspended, and the aborted wait still resumes on the source.
asio::awaitable<bool> wait_for_change(std::shared_ptr<HandoffWatch::Source> source) {
  for (;;) {
    // Drained before every wait: events that came while no wait ran are reported
    // at once, and a drain never suspends, so cancellation cannot split it.
    source->drain();
    if (source->changed) {
      source->changed = false;
      co_return true;
    }
    if (source->ended) co_return false;
    auto [error] = co_await source->events.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) source->ended = true;
  }
}

}  // namespace

std::unique_ptr<HandoffWatch> HandoffWatch::start(const asio::any_io_executor& executor, const std::string& file) {
  const std::filesystem::path path(file);
  const std::string name = path.filename().string();
  // A path that names a folder, or no entry of its own, has nothing to watch for.
  if (name.empty() || name == "." || name == "..") return nullptr;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto source = open_handoff_source(executor, folder.string(), name);
  if (!source) return nullptr;
  return std::unique_ptr<HandoffWatch>(new HandoffWatch(std::move(source)));
}

HandoffWatch::HandoffWatch(std::shared_ptr<Source> source) : source_(std::move(source)) {}

HandoffWatch::~HandoffWatch() { source_->close(); }

asio::awaitable<bool> HandoffWatch::changed() { return wait_for_change(source_); }

}  // namespace tarnwick::finder
