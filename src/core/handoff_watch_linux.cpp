// HandoffWatch on Linux: one inotify descriptor with one watch on the folder.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "core/handoff_watch_source.hpp"

namespace tarnwick::finder {
namespace asio = boost::asio;

namespace {

// Every way a name can come to hold other contents or none: a write closed, a
// rename to or from it, a create, a removal. A plain IN_MODIFY is left out: the
// file is read once its writer closes it.
constexpr std::uint32_t kEntryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
// The folder itself going: the watch would follow it, or has been dropped.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Room for many records; at least one with the longest name, or read(2) fails with EINVAL.
constexpr std::size_t kReadSize = 4096;
static_assert(kReadSize >= sizeof(inotify_event) + NAME_MAX + 1);

class InotifySource final : public HandoffWatch::Source {
 public:
  InotifySource(asio::posix::stream_descriptor events, std::string name)
      : Source(std::move(events)), name_(std::move(name)) {}

  void drain() override {
    if (ended || !events.is_open()) return;
    alignas(inotify_event) char buffer[kReadSize];
    for (;;) {
      const ssize_t got = ::read(events.native_handle(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        ended = true;
        return;
      }
      take(buffer, static_cast<std::size_t>(got));
    }
  }

  void close() override {
    boost::system::error_code ignored;
    events.close(ignored);  // also drops the watch
  }

 private:
  // Records are a fixed header followed by `len` bytes of name, NUL-padded; the
  // header is copied out rather than cast in place.
  void take(const char* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= sizeof(inotify_event)) {
      inotify_event event;
      std::memcpy(&event, data + at, sizeof event);
      const char* name = data + at + sizeof event;
      if (event.len > size - at - sizeof event) {
        ended = true;  // the kernel never splits a record: this descriptor is not telling the truth
        return;
      }
      at += sizeof event + event.len;

      // Events were dropped: any of them may have been the file's.
      if (event.mask & IN_Q_OVERFLOW) changed = true;
      if (event.mask & kFolderGone) ended = true;
      if ((event.mask & kEntryEvents) && event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == name_) {
        changed = true;
      }
    }
  }

  std::string name_;
};

}  // namespace

std::shared_ptr<HandoffWatch::Source> open_handoff_source(const asio::any_io_executor& executor,
                                                          const std::string& folder, const std::string& name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;  // EMFILE: the per-user instance limit
  // IN_ONLYDIR: a file where the folder should be is no folder to watch.
  if (::inotify_add_watch(fd, folder.c_str(), kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    ::close(fd);  // ENOENT, ENOTDIR, EACCES, ENOSPC (the per-user watch limit)
    return nullptr;
  }
  asio::posix::stream_descriptor events(executor);
  boost::system::error_code error;
  events.assign(fd, error);
  if (error) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<InotifySource>(std::move(events), name);
}

}  // namespace tarnwick::finder
