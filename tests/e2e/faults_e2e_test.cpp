// The extension end to end while the application comes and goes: finder-sim started
// before any tw-dev-service, which turns up once the extension has tried a stale
// hand-off in vain; then a second service takes over on another port with another
// token, rewriting the hand-off file, and the first one stops. Nothing but the
// extension's own roots refresh brings it back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "protocol/codec.hpp"

namespace tarnwick::e2e {
namespace faults_e2e_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and hangs each one up at once, counting them.
class StaleListener {
 public:
  StaleListener() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        {
          const std::lock_guard lock(mutex_);
          ++connections_;
        }
        changed_.notify_all();
      }
    });
  }
  StaleListener(const StaleListener&) = delete;
  StaleListener& operator=(const StaleListener&) = delete;
  ~StaleListener() {
    stopping_ = true;
    // A last connection of our own wakes the blocked accept.
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({asio::ip::address_v4::loopback(), port()}, ec);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool wait_for_connections(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStepLimit, [&] { return connections_ >= count; });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

class FaultsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    dir_ = make_temp_dir("tw-e2e-faults-");
    ASSERT_FALSE(dir_.empty());
    note_ = (dir_ / "notes" / "a.md").string();
    write_file(note_, "# note\n");
    write_file(dir_ / "first.json", protocol::json_stringify(json::object{{note_, "conflict"}}));
    write_file(dir_ / "second.json", protocol::json_stringify(json::object{{note_, "unsaved"}}));
  }

  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->finish(), 0) << read_file(dir_ / "sim.err");
    }
    for (auto* service : {first_.get(), second_.get()}) {
      if (service == nullptr) continue;
      EXPECT_EQ(stat(service->stats(), "violations"), 0) << protocol::json_stringify(service->stats());
      EXPECT_EQ(service->stop(), 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<DevService> start_service(const std::string& name) {
    auto service =
        std::make_unique<DevService>(dir_ / "handoff.json",
                                     std::vector<std::string>{"--vault", "notes=" + (dir_ / "notes").string(),
                                                              "--state", (dir_ / (name + ".json")).string()},
                                     dir_ / (name + ".err"), name + "-token");
    EXPECT_TRUE(service->listening()) << read_file(dir_ / (name + ".err"));
    return service;
  }

  // The badge of the note, asked for until it is `identifier` (a request made before
  // the roots are known is dropped, so one answer may never come).
  bool badge_becomes(std::string_view identifier) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      sim_->send({{"op", "badge"}, {"path", note_}});
      if (sim_->wait_for(
              [&](const json::object& line) {
                return is_call(line, "setBadgeIdentifier", {{"path", note_}, {"identifier", identifier}});
              },
              500ms)) {
        return true;
      }
    }
    return false;
  }

  fs::path dir_;
  std::string note_;
  std::unique_ptr<FinderSim> sim_;
  std::unique_ptr<DevService> first_;
  std::unique_ptr<DevService> second_;
};

TEST_F(FaultsE2E, AServiceThatStartsLateAndOneThatTakesOverAreBothFoundByTheRootsRefresh) {
  sim_ =
      std::make_unique<FinderSim>(std::vector<std::string>{"--handoff", (dir_ / "handoff.json").string(),
                                                           "--roots-interval-ms", "300", "--call-timeout-ms", "1000"},
                                  dir_ / "sim.err");
  ASSERT_TRUE(sim_->started());
  sim_->send({{"op", "init"}});
  ASSERT_TRUE(sim_->wait_for([](const json::object& line) { return is_call(line, "init"); }))
      << sim_->transcript() << read_file(dir_ / "sim.err");
  sim_->send({{"op", "badge"}, {"path", note_}});  // no roots yet: no answer

  // A hand-off file left behind by an earlier run names a port where the connection
  // is hung up at once. The extension keeps trying it, and failing.
  const StaleListener stale;
  write_file(dir_ / "handoff.tmp",
             protocol::json_stringify(json::object{{"baseUrl", "http://127.0.0.1:" + std::to_string(stale.port())},
                                                   {"protocolVersion", 1},
                                                   {"token", "stale-token"}}));
  fs::rename(dir_ / "handoff.tmp", dir_ / "handoff.json");
  ASSERT_TRUE(stale.wait_for_connections(2)) << sim_->transcript();

  // Then the application starts, and is found without any help.
  first_ = start_service("first");
  ASSERT_TRUE(first_->wait_for_stats([](const json::object& s) { return stat(s, "openStreams") == 1; }))
      << protocol::json_stringify(first_->stats());
  ASSERT_TRUE(badge_becomes("conflict")) << sim_->transcript();

  // Another instance takes over on another port with another token; the first quits.
  second_ = start_service("second");
  ASSERT_TRUE(first_ && first_->stop() == 0);
  first_.reset();
  ASSERT_TRUE(second_->wait_for_stats([](const json::object& s) { return stat(s, "openStreams") == 1; }))
      << protocol::json_stringify(second_->stats()) << sim_->transcript();
  ASSERT_TRUE(badge_becomes("unsaved")) << sim_->transcript();

  const json::object stats = second_->stats();
  EXPECT_EQ(stat(stats, "handshakes"), 1) << protocol::json_stringify(stats);
  EXPECT_EQ(stat(stats, "unauthorized"), 0) << protocol::json_stringify(stats);
  EXPECT_EQ(stat(stats, "streamsOpened"), 1) << protocol::json_stringify(stats);
}

}  // namespace faults_e2e_test
}  // namespace tarnwick::e2e
