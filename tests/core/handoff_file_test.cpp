// Reading the hand-off file from disk: whatever stands at the path (a FIFO, a link
// to a device, a directory, a file far too long), the read returns at once, holds
// no more than the cap, and gives text only for a regular file under the cap that
// this user owns and only this user can write, in a folder that only this user (or
// root) can change.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fifo_fixture.hpp"
#include "core/rules/handoff.hpp"
#include "support/fake_service.hpp"
#include "support/other_user.hpp"

// --- The largest allocation made while a read runs ---
//
// Replaces the global allocation functions of this test program. While a thread
// watches, every allocation it makes is measured, and one past kRefusedAbove is
// refused with bad_alloc, so a reader that would read /dev/zero whole fails here
// instead of taking the machine's memory. The plain, array and nothrow forms and all
// their deletes are replaced together, on malloc and free: memory one of them gives
// is always released by the allocator that gave it, whichever form a library calls
// (GTest 1.16 allocates with the nothrow one; sanitizers check the pairing).
namespace {

constexpr std::size_t kRefusedAbove = 16u << 20;
thread_local bool t_watching = false;
thread_local std::size_t t_largest = 0;

void* allocate(std::size_t size) {
  if (t_watching) {
    if (size > t_largest) t_largest = size;
    if (size > kRefusedAbove) throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tarnwick::finder {
namespace handoff_file_test {

using namespace std::chrono_literals;
using fixture::FifoWithoutWriter;
using testing::ScratchDir;

// Measures the allocations of the calling thread from construction to largest().
class AllocationWatch {
 public:
  AllocationWatch() {
    t_largest = 0;
    t_watching = true;
  }
  ~AllocationWatch() { t_watching = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  std::size_t largest() const { return t_largest; }
};

const std::string kHandoffText = R"({"baseUrl":"http://127.0.0.1:8080","protocolVersion":1,"token":"t"})";

// What stands at the path the reader is given, and the text written, if any.
struct Scene {
  ScratchDir dir;
  std::unique_ptr<FifoWithoutWriter> fifo;
  std::string written;

  std::filesystem::path path() const { return dir.file("handoff.json"); }
  void write(const std::string& name, std::string text) {
    dir.write(name, text);
    written = std::move(text);
  }
  void link_to(const std::filesystem::path& target) const { std::filesystem::create_symlink(target, path()); }
};

struct FileCase {
  const char* name;
  void (*place)(Scene&);
  bool readable;  // true: the text written is read back; false: no usable file
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// A listening Unix domain socket at the path.
void place_socket(Scene& scene) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = scene.path().string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);  // the socket file stays behind
}

const FileCase kFileCases[] = {
    {"RegularFile", [](Scene& s) { s.write("handoff.json", kHandoffText); }, true},
    {"SymlinkToARegularFile",  // even one of this user's own: a link may lead anywhere
     [](Scene& s) {
       s.write("real.json", kHandoffText);
       s.link_to("real.json");
     },
     false},
    {"Empty", [](Scene& s) { s.write("handoff.json", ""); }, true},
    {"ExactlyTheCap", [](Scene& s) { s.write("handoff.json", std::string(kMaxHandoffBytes, ' ')); }, true},
    {"OneBytePastTheCap", [](Scene& s) { s.write("handoff.json", std::string(kMaxHandoffBytes + 1, ' ')); }, false},
    {"FiveHundredMegabytesClaimed",  // a sparse file: its size costs no disk
     [](Scene& s) {
       s.write("handoff.json", kHandoffText);
       std::filesystem::resize_file(s.path(), 500u << 20);
     },
     false},
    {"Missing", [](Scene&) {}, false},
    {"DanglingSymlink", [](Scene& s) { s.link_to("nowhere.json"); }, false},
    {"FifoWithoutAWriter", [](Scene& s) { s.fifo = std::make_unique<FifoWithoutWriter>(s.path(), 2s); }, false},
    {"SymlinkToAFifo",
     [](Scene& s) {
       s.fifo = std::make_unique<FifoWithoutWriter>(s.dir.file("pipe"), 2s);
       s.link_to("pipe");
     },
     false},
    {"SymlinkToDevZero", [](Scene& s) { s.link_to("/dev/zero"); }, false},
    {"SymlinkToDevNull", [](Scene& s) { s.link_to("/dev/null"); }, false},
    {"Directory", [](Scene& s) { std::filesystem::create_directory(s.path()); }, false},
    {"Socket", place_socket, false},
};

class HandoffFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(HandoffFileRead, GivesOnlyARegularFileUnderTheCapAtOnceAndBounded) {
  const FileCase& c = GetParam();
  Scene scene;
  c.place(scene);
  if (::testing::Test::HasFatalFailure()) return;

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> text;
  std::size_t largest = 0;
  {
    const AllocationWatch watch;
    text = read_handoff_file(scene.path().string());
    largest = watch.largest();
  }
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_LT(took, 1s) << "the read must not wait";
  if (scene.fifo) {
    EXPECT_FALSE(scene.fifo->released()) << "the read waited for a writer";
  }
  // The text itself and a little room to find that a file grew: never what the
  // file claims or what a device would give.
  EXPECT_LE(largest, 2 * (kMaxHandoffBytes + 1));
  ASSERT_EQ(text.has_value(), c.readable) << (text ? std::to_string(text->size()) + " bytes read" : "nothing read");
  if (text) {
    EXPECT_EQ(*text, scene.written);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HandoffFileRead, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A regular file that turns out longer than its size said once it is read: what a
// file growing past the cap while being read looks like to the reader. Some of the
// system's own files report a size of 0 and give far more; one that passes the
// owner checks (root's for root, /proc/self's for anyone) is read at its own path.
TEST(HandoffFileGrowingPastTheCap, IsRejectedHavingHeldNoMoreThanTheCap) {
  std::optional<std::filesystem::path> grower;
  for (const char* candidate : {"/proc/kallsyms", "/proc/self/smaps", "/proc/self/pagemap"}) {
    struct stat status {};
    if (::stat(candidate, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) continue;
    if (!open_handoff_file(candidate).refused.empty()) continue;
    std::ifstream in(candidate, std::ios::binary);
    in.ignore(static_cast<std::streamsize>(kMaxHandoffBytes) + 1);
    if (static_cast<std::size_t>(in.gcount()) > kMaxHandoffBytes) {
      grower = candidate;
      break;
    }
  }
  if (!grower) GTEST_SKIP() << "no file here reports a size of 0 and gives more than the cap";

  const auto path = *grower;
  std::optional<std::string> text;
  std::size_t largest = 0;
  {
    const AllocationWatch watch;
    text = read_handoff_file(path.string());
    largest = watch.largest();
  }
  EXPECT_FALSE(text.has_value()) << text->size() << " bytes read from " << path.string();
  EXPECT_LE(largest, 2 * (kMaxHandoffBytes + 1));
}

TEST(EmptyHandoffFile, IsReadButIsNoHandoff) {
  const ScratchDir dir;
  const auto path = dir.write("handoff.json", "");
  const auto text = read_handoff_file(path.string());
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(Handoff::read(*text).has_value());
}

// --- Whose file it is ---
//
// The file and its folder are judged as ssh judges the files it trusts: anything
// another user could have written or swapped in is no usable file, with the reason
// in `refused`.

struct TrustCase {
  const char* name;
  void (*place)(Scene&, uid_t other);  // `other`: another local user's uid
  bool needs_other_user;
  std::string refused;      // "" when the file is used
  bool readable_by_others;  // when it is used
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

void set_mode(const std::filesystem::path& path, ::mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }
void set_owner(const std::filesystem::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, -1), 0); }

const TrustCase kTrustCases[] = {
    {"OnlyTheUsersOwn",
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
     },
     false, "", false},
    {"ReadableByOthers",  // used: the application may not have asked for 0600
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0644);
     },
     false, "", true},
    {"WritableByTheGroup",
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0620);
     },
     false, "it is writable by others", false},
    {"WritableByOthers",
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0602);
     },
     false, "it is writable by others", false},
    {"InAFolderWritableByOthers",
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
       set_mode(s.dir.path(), 0777);
     },
     false, "its folder is writable by others", false},
    {"InAFolderWritableByTheGroup",
     [](Scene& s, uid_t) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
       set_mode(s.dir.path(), 0770);
     },
     false, "its folder is writable by others", false},
    {"ALinkToAnotherUsersFile",
     [](Scene& s, uid_t other) {
       s.write("theirs.json", kHandoffText);
       set_mode(s.dir.file("theirs.json"), 0600);
       set_owner(s.dir.file("theirs.json"), other);
       s.link_to("theirs.json");
     },
     true, "it is a symbolic link", false},
    {"AnotherUsersFile",
     [](Scene& s, uid_t other) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
       set_owner(s.path(), other);
     },
     true, "", false},                         // the reason names the uid: filled in by the test
    {"AnotherUsersFileInASharedStickyFolder",  // as in /tmp: placed there first
     [](Scene& s, uid_t other) {
       set_mode(s.dir.path(), 01777);
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
       set_owner(s.path(), other);
     },
     true, "its folder is writable by others", false},
    {"InAnotherUsersFolder",
     [](Scene& s, uid_t other) {
       s.write("handoff.json", kHandoffText);
       set_mode(s.path(), 0600);
       set_mode(s.dir.path(), 0755);
       set_owner(s.dir.path(), other);
     },
     true, "", false},  // the reason names the uid: filled in by the test
};

class HandoffFileTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(HandoffFileTrust, UsesOnlyAFileThatNoOtherUserCouldHaveWritten) {
  const TrustCase& c = GetParam();
  uid_t other = 0;
  if (c.needs_other_user) {
    const auto uid = testing::other_user();
    if (!uid) GTEST_SKIP() << testing::kNeedsRoot;
    other = *uid;
  }
  Scene scene;
  c.place(scene, other);
  if (::testing::Test::HasFatalFailure()) return;

  const HandoffFile file = open_handoff_file(scene.path().string());

  std::string refused = c.refused;
  if (std::string_view(c.name) == "AnotherUsersFile") {
    refused = "it belongs to another user (uid " + std::to_string(other) + ")";
  } else if (std::string_view(c.name) == "InAnotherUsersFolder") {
    refused = "its folder belongs to another user (uid " + std::to_string(other) + ")";
  }
  EXPECT_EQ(file.refused, refused);
  ASSERT_EQ(file.text.has_value(), refused.empty());
  if (file.text) {
    EXPECT_EQ(*file.text, kHandoffText);
    EXPECT_EQ(file.readable_by_others, c.readable_by_others);
  }
  // Sticky or shared folders must not keep the scratch folder from being removed.
  set_mode(scene.dir.path(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Owners, HandoffFileTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace handoff_file_test
}  // namespace tarnwick::finder
