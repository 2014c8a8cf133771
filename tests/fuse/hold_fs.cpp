// A file system whose lookups never answer, as a FUSE daemon that is stuck or a hard
// NFS mount whose server went away: its root answers, and asking for anything below
// it sleeps until the daemon is ended (the kernel then fails the waiting calls).
//
//   tw-hold-fs MOUNTPOINT    mounts in the foreground; ends on SIGTERM or SIGKILL
//
// Before it mounts it writes nothing; once the root answers, the mount is up.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int get_attributes(const char* path, struct stat* out, fuse_file_info* /*file*/) {
  if (std::strcmp(path, "/") != 0) {
    for (;;) ::pause();  // held: the caller sleeps in the kernel meanwhile
  }
  std::memset(out, 0, sizeof *out);
  out->st_mode = S_IFDIR | 0755;
  out->st_nlink = 2;
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*file*/,
                   fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  // Foreground, and one thread per call, so that a held lookup holds only itself.
  char name[] = "tw-hold-fs";
  char foreground[] = "-f";
  char* args[] = {name, foreground, argv[1], nullptr};
  return fuse_main(3, args, &operations, nullptr);
}
