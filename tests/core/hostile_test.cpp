// The extension against a hostile peer on 127.0.0.1 (any process may take the
// service's port once the application has quit) and hostile files where the hand-off
// file should be: replies that declare more than can be held, bodies far larger than
// any answer, interim replies, a Close never followed by the TCP close, a hand-off
// "file" that is a FIFO, a device or half a gigabyte.
//
// Each case asserts: no badge the service did not give, the worker still answers
// afterwards, resident memory stays within a few reply caps of where it was, and
// every descriptor is given back once the object is released.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "real_worker_fixture.hpp"
#include "support/process.hpp"

namespace tarnwick::finder {
namespace hostile_test {

using namespace std::chrono_literals;
using fixture::RealWorkerTest;
using testing::open_descriptors;
using testing::Reply;
using testing::resident_bytes;
using testing::StreamPush;

// The most resident memory grew over its value at construction, sampled every few
// milliseconds for as long as this lives.
class PeakGrowth {
 public:
  PeakGrowth() : baseline_(resident_bytes()), peak_(baseline_) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        const std::size_t now = resident_bytes();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PeakGrowth() {
    stop_.store(true);
    sampler_.join();
  }
  PeakGrowth(const PeakGrowth&) = delete;
  PeakGrowth& operator=(const PeakGrowth&) = delete;

  std::size_t bytes() const { return peak_.load() - baseline_; }

 private:
  const std::size_t baseline_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// What a hostile case may cost: a few reply caps. The peers below ask for more than
// that to 4 EiB. AddressSanitizer keeps freed blocks in quarantine, resident, so every step
// by which a capped body grew stays counted there; ThreadSanitizer's shadow of even a
// capped buffer is several times its size: there only the other checks hold.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kMemoryBound = std::size_t{1} << 40;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMemoryBound = 128u << 20;
#else
constexpr std::size_t kMemoryBound = 48u << 20;
#endif

// A body that, held whole, fails the memory check, and no larger: sending it is most
// of such a case's time.
constexpr std::size_t kPastTheBound = std::min<std::size_t>(kMemoryBound, 184u << 20) + (16u << 20);

const std::string kRootsResult = R"({"vaults":[{"vaultInstanceId":"v1","root":"/vaults/one"}]})";

std::string huge_head(std::string_view length) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::string(length) +
         "\r\nconnection: close\r\n\r\n{\"protocolVersion\":1,";
}

// A reply of `size` bytes of valid JSON (one string), sent as fast as the socket takes it.
std::string body_of(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

class HostileTest : public RealWorkerTest {
 protected:
  void SetUp() override {
    RealWorkerTest::SetUp();
    descriptors_ = open_descriptors();
  }

  void TearDown() override {
    RealWorkerTest::TearDown();  // every object released, its thread ended, connections closed
    EXPECT_TRUE(service.wait_for([&] { return open_descriptors() <= descriptors_; }))
        << open_descriptors() << " descriptors open, " << descriptors_ << " before";
  }

  // The only badge ever set is the one the service's table gives.
  void expect_no_wrong_badge() const {
    for (const auto& [path, identifier] : badges_set()) {
      EXPECT_EQ(path, kNote);
      EXPECT_EQ(identifier, "conflict");
    }
  }

 private:
  std::size_t descriptors_ = 0;
};

// --- Replies ---

struct HostileReply {
  const char* name;
  const char* path;  // the first call to it gets the reply
  std::function<Reply()> reply;
};
void PrintTo(const HostileReply& c, std::ostream* out) { *out << c.name; }

const HostileReply kHostileReplies[] = {
    {"handshake_declaring_2_to_the_62", "/v1/handshake", [] { return Reply::raw(huge_head("4611686018427387904")); }},
    {"handshake_declaring_1_tib", "/v1/handshake", [] { return Reply::raw(huge_head("1099511627776")); }},
    {"handshake_declaring_more_than_64_bits", "/v1/handshake",
     [] { return Reply::raw(huge_head("99999999999999999999999")); }},
    {"handshake_chunk_of_2_to_the_62", "/v1/handshake",
     [] {
       return Reply::raw(
           "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n4000000000000000\r\n{");
     }},
    {"handshake_past_the_memory_bound", "/v1/handshake", [] { return Reply::status(200, body_of(kPastTheBound)); }},
    {"handshake_past_the_memory_bound_unframed", "/v1/handshake",
     [] { return Reply::raw("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + body_of(kPastTheBound)); }},
    {"roots_declaring_2_to_the_62", "/v1/query", [] { return Reply::raw(huge_head("4611686018427387904")); }},
    {"roots_past_the_memory_bound", "/v1/query", [] { return Reply::status(200, body_of(kPastTheBound)); }},
};

class HostileReplies : public HostileTest, public ::testing::WithParamInterface<HostileReply> {};

// A handshake fault meets the first, inline, roots query; a query fault meets the
// first roots query made by a task on the session. Either way the next roots
// refresh brings everything back, and the worker answers.
TEST_P(HostileReplies, CostAFailedCallAndNothingMore) {
  const HostileReply& c = GetParam();
  const bool on_session = std::string_view(c.path) == "/v1/query";
  ObjectId id = 0;
  if (on_session) id = create_settled();
  const std::size_t calls_before = service.calls_to(c.path).size();
  service.fault_next(c.path, 1, c.reply());  // built before the memory baseline: the peer's bytes are not ours
  {
    const PeakGrowth growth;
    if (!on_session) {
      service.write_handoff(handoff);
      id = create_quiet();
    }
    ASSERT_TRUE(service.wait_for([&] { return service.calls_to(c.path).size() > calls_before; }, 10s));
    // A failed query on the session drops it, the roots and the stream: the next
    // refresh sets up a new session and follows the vault again.
    if (on_session) {
      ASSERT_TRUE(service.wait_for([&] { return service.streams_opened("v1") == 2; }, 10s));
    }
    expect_recovered(id, service);
    EXPECT_LT(growth.bytes(), kMemoryBound) << "grew " << (growth.bytes() >> 20) << " MiB";
  }
  expect_no_wrong_badge();
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileReplies, ::testing::ValuesIn(kHostileReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// Interim (1xx) replies before the real one are skipped, as an HTTP/1.1 client does:
// the call succeeds, the session stays, and the badge is the real reply's.
TEST_F(HostileTest, InterimRepliesBeforeTheRealOneAreSkipped) {
  Timing timing = fast();
  timing.roots_interval = 60s;  // every query here is a badges query
  use_timing(timing);
  const ObjectId id = create_settled();
  const std::string badges =
      R"({"requestId":"r","result":{"entries":[{"path":")" + std::string(kNote) + R"(","badge":"conflict"}]}})";
  service.fault_next("/v1/query", 1,
                     Reply::raw("HTTP/1.1 100 Continue\r\n\r\n"
                                "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n"
                                "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                std::to_string(badges.size()) + "\r\nconnection: close\r\n\r\n" + badges));
  request_badge(id, kNote);
  EXPECT_TRUE(wait_for_badge(kNote, "conflict"));
  EXPECT_EQ(service.handshakes(), 1u) << "the call succeeded: no session was dropped";
  expect_no_wrong_badge();
}

// A number of any magnitude reads: an exponent beyond 32 bits in a result member
// the extension does not use spoils nothing.
TEST_F(HostileTest, AnExponentBeyondThirtyTwoBitsIsRead) {
  const std::string roots = R"({"requestId":"r","result":{"scale":0e99999999999999999999,"vaults":[)"
                            R"({"vaultInstanceId":"v1","root":"/vaults/one"}],"huge":1E+99999999999999999999}})";
  service.fault_next("/v1/query", 1, Reply::status(200, roots));
  service.write_handoff(handoff);
  const ObjectId id = create_quiet();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }));
  EXPECT_EQ(service.handshakes(), 1u) << "the first roots query succeeded";
  request_badge(id, kNote);
  EXPECT_TRUE(wait_for_badge(kNote, "conflict"));
}

// --- Event streams ---

// A Close that the service never follows with the TCP close ends the stream at once
// on the extension's side; the next roots refresh opens another.
TEST_F(HostileTest, ACloseWithoutTheConnectionClosingEndsTheStream) {
  const ObjectId id = create_settled();
  request_badge(id, kNote);
  ASSERT_TRUE(wait_for_badge(kNote, "conflict"));

  ASSERT_EQ(service.push("v1", StreamPush::close_keep_open()), 1u);
  ASSERT_TRUE(service.wait_for([&] { return service.streams_opened("v1") == 2 && service.open_streams("v1") == 1; }))
      << "the old stream is dropped by the extension and a new one opened";

  service.set_badge(kNote, "unsaved");
  ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1")), 1u);
  EXPECT_TRUE(wait_for_badge(kNote, "unsaved")) << "the new stream refreshes the vault";
  EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 1; }));
}

// A message past the stream's cap ends that stream, without holding the message.
TEST_F(HostileTest, AMessageBeyondTheCapEndsTheStreamWithinTheBound) {
  const ObjectId id = create_settled();
  std::string message = body_of(kPastTheBound);
  const PeakGrowth growth;
  ASSERT_EQ(service.push("v1", StreamPush::text(std::move(message))), 1u);
  // The service learns that the first stream is gone only when writing the message
  // fails, which on a loaded machine can take longer than the usual wait.
  ASSERT_TRUE(
      service.wait_for([&] { return service.streams_opened("v1") == 2 && service.open_streams("v1") == 1; }, 30s));
  request_badge(id, kNote);
  EXPECT_TRUE(wait_for_badge(kNote, "conflict"));
  EXPECT_LT(growth.bytes(), kMemoryBound) << "grew " << (growth.bytes() >> 20) << " MiB";
}

// --- What stands where the hand-off file should be ---

struct HostileFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
};
void PrintTo(const HostileFile& c, std::ostream* out) { *out << c.name; }

const HostileFile kHostileFiles[] = {
    {"fifo_without_a_writer", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"link_to_dev_zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    {"half_a_gigabyte",
     [](const std::filesystem::path& p) {
       std::ofstream(p).put('{');
       std::filesystem::resize_file(p, 500u << 20);  // sparse: costs no disk
     }},
    {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
};

class HostileFiles : public HostileTest, public ::testing::WithParamInterface<HostileFile> {};

TEST_P(HostileFiles, AreTakenAsNoFileUntilARealOneIsWritten) {
  use_timing(quick_refreshes());
  GetParam().make(handoff);
  ObjectId id = 0;
  {
    const PeakGrowth growth;
    id = create_quiet();
    request_badge(id, kNote);
    // Three roots refreshes read it in vain; none may reach the service.
    ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));
    EXPECT_EQ(service.connections(), 0u);
    EXPECT_LT(growth.bytes(), kMemoryBound) << "grew " << (growth.bytes() >> 20) << " MiB";
  }
  std::filesystem::remove_all(handoff);
  service.write_handoff(handoff);
  expect_recovered(id, service);
  expect_no_wrong_badge();
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles, ::testing::ValuesIn(kHostileFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Released while it waits ---

struct Blocked {
  const char* name;
  std::function<void(testing::FakeService& service, const std::filesystem::path& handoff)> set_up;
  std::function<bool(testing::FakeService& service)> waiting;  // the worker has reached the wait
};
void PrintTo(const Blocked& c, std::ostream* out) { *out << c.name; }

const Blocked kBlocked[] = {
    {"on_a_fifo", [](testing::FakeService&, const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); }, nullptr},
    {"on_a_handshake_never_answered",
     [](testing::FakeService& service, const std::filesystem::path& p) {
       service.fault_next("/v1/handshake", 1, Reply::never());
       service.write_handoff(p);
     },
     [](testing::FakeService& service) { return service.open_connections() == 1; }},
    {"on_a_query_never_answered",
     [](testing::FakeService& service, const std::filesystem::path& p) {
       service.fault_next("/v1/query", 1, Reply::never());
       service.write_handoff(p);
     },
     [](testing::FakeService& service) { return service.calls_to("/v1/query").size() == 1; }},
    {"on_a_stream_that_never_speaks",
     [](testing::FakeService& service, const std::filesystem::path& p) { service.write_handoff(p); },
     [](testing::FakeService& service) { return service.open_streams("v1") == 1; }},
};

class ReleasedWhileBlocked : public HostileTest, public ::testing::WithParamInterface<Blocked> {};

// Released while the worker waits on something that would hold it for the whole call
// limit or longer: the thread ends at once, long before that limit.
TEST_P(ReleasedWhileBlocked, EndsTheThreadAtOnce) {
  const Blocked& c = GetParam();
  Timing timing = fast();
  timing.call_timeout = 30s;  // only the release may end the wait
  use_timing(timing);
  c.set_up(service, handoff);
  const ObjectId id = create_quiet();
  if (c.waiting) {
    ASSERT_TRUE(service.wait_for([&] { return c.waiting(service); }));
  } else {
    ASSERT_TRUE(wait_for_roots_refreshes_in_vain(2));  // nothing to see from outside but its log
  }
  release(id);
  EXPECT_TRUE(wait_for_worker_threads(0, timing.call_timeout / 3)) << "only the release can end it this soon";
}

INSTANTIATE_TEST_SUITE_P(Waits, ReleasedWhileBlocked, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace hostile_test
}  // namespace tarnwick::finder
