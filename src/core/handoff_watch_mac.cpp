// HandoffWatch on macOS: one kqueue with two vnode watches, one on the folder and
// one on the file while it exists.
//
// The folder's NOTE_WRITE says only that some entry changed, not which, so each one
// costs a look at the file: it counts only when the file now differs (appeared,
// vanished, another inode, other size or times) from the last look. A write in
// place does not touch the folder; the watch on the file itself catches it, at the
// write rather than the close (kqueue has no close event: the caller's debounce
// lets the writer finish). The file's watch is re-opened after every batch of
// events, so it follows the name when the file is replaced by a rename.

#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "core/handoff_watch_source.hpp"

namespace tarnwick::finder {
namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kFolderGone = NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;
constexpr std::uint32_t kFolderNotes = NOTE_WRITE | kFolderGone;
constexpr std::uint32_t kFileChanged = NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;
constexpr std::uint32_t kFileNotes = kFileChanged | NOTE_ATTRIB;

// What the file looked like: enough to tell whether a change of the folder's
// entries, or of the file's attributes, was a change of the file. The access time is
// left out on purpose.
struct Look {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec status_changed{};

  static Look of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtimespec, st.st_ctimespec};
  }
  friend bool operator==(const Look& a, const Look& b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return true;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.status_changed.tv_sec == b.status_changed.tv_sec &&
           a.status_changed.tv_nsec == b.status_changed.tv_nsec;
  }
};

// Adds a vnode watch of `fd` to `queue`. EV_CLEAR: an event is reported once, then
// its state is reset, so a drained queue stays quiet until the next change.
bool add_vnode(int queue, int fd, std::uint32_t notes) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_VNODE, EV_ADD | EV_CLEAR, notes, 0, nullptr);
  return ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
}

class KqueueSource final : public HandoffWatch::Source {
 public:
  KqueueSource(asio::posix::stream_descriptor events, int folder, std::string path)
      : Source(std::move(events)), folder_(folder), path_(std::move(path)) {
    rewatch_file();
  }
  ~KqueueSource() override { close(); }

  void drain() override {
    if (ended || !events.is_open()) return;
    bool look_again = false;
    struct kevent got[16];
    const timespec now{0, 0};  // poll: the wait itself is Asio's
    for (;;) {
      const int count = ::kevent(events.native_handle(), nullptr, 0, got, 16, &now);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        ended = true;
        return;
      }
      for (int i = 0; i < count; ++i) {
        if (got[i].ident == static_cast<uintptr_t>(folder_)) {
          if (got[i].fflags & kFolderGone) ended = true;
        } else if (got[i].fflags & kFileChanged) {
          // The file itself was written, grown, removed or renamed away. An
          // attribute change alone is left to the look below: reading the file may
          // touch its access time, and a report for that would refresh forever.
          changed = true;
        }
        look_again = true;
      }
      if (count < 16) break;
    }
    if (look_again && !ended) {
      const Look before = last_;
      rewatch_file();
      if (!(last_ == before)) changed = true;
    }
  }

  void close() override {
    boost::system::error_code ignored;
    events.close(ignored);
    close_fd(file_);
    close_fd(folder_);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Re-opens the watch on the file and takes a new look at it. The look comes from
  // the descriptor being watched, so a replacement between the two cannot slip by.
  void rewatch_file() {
    close_fd(file_);  // closing a descriptor also removes its kevents
    // O_EVTONLY: for events only, it does not keep the volume from unmounting.
    // O_NONBLOCK: a FIFO in the file's place must not stall the worker.
    const int fd = ::open(path_.c_str(), O_EVTONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      last_ = ::stat(path_.c_str(), &st) == 0 ? Look::of(st) : Look{};
      return;
    }
    if (::fstat(fd, &st) != 0 || !add_vnode(events.native_handle(), fd, kFileNotes)) {
      ::close(fd);
      last_ = ::stat(path_.c_str(), &st) == 0 ? Look::of(st) : Look{};
      return;
    }
    file_ = fd;
    last_ = Look::of(st);
  }

  int folder_;
  int file_ = -1;
  std::string path_;
  Look last_;
};

}  // namespace

std::shared_ptr<HandoffWatch::Source> open_handoff_source(const asio::any_io_executor& executor,
                                                          const std::string& folder, const std::string& name) {
  const int queue = ::kqueue();
  if (queue < 0) return nullptr;
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  // In the sandbox this open needs read access to the folder itself, not only to
  // the file (see the entitlements).
  const int dir = ::open(folder.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || !add_vnode(queue, dir, kFolderNotes)) {
    if (dir >= 0) ::close(dir);
    ::close(queue);
    return nullptr;
  }
  asio::posix::stream_descriptor events(executor);
  boost::system::error_code error;
  events.assign(queue, error);
  if (error) {
    ::close(dir);
    ::close(queue);
    return nullptr;
  }
  return std::make_shared<KqueueSource>(std::move(events), dir, folder + "/" + name);
}

}  // namespace tarnwick::finder
