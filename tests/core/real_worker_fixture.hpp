#pragma once
// The principal class with its real worker, driven by selector through a recording
// host whose own thread plays the main queue, against a scripted local service on
// loopback. The cadence is fast: roots every 200 ms, calls bounded by one second.
//
// Every test ends with the object released; its worker thread must then end and
// the service must see every connection closed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "badge_calls.hpp"
#include "extension_fixture.hpp"
#include "core/finder.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder::fixture {

class RealWorkerTest : public ExtensionTest {
 protected:
  static constexpr const char* kRoot = "/vaults/one";
  static constexpr const char* kNote = "/vaults/one/a.md";

  explicit RealWorkerTest(testing::FakeService::Listen listen = testing::FakeService::Listen::Now) : service(listen) {
    host = RecordingHost::create(RecordingHost::MainQueue::Thread);
  }

  static Timing fast() {
    return Timing{.roots_interval = 200ms, .flush_delay = 20ms, .refresh_delay = 50ms, .call_timeout = 1s};
  }
  // For tests that sit through roots refreshes that fail: as fast(), with refreshes
  // twice as often.
  static Timing quick_refreshes() {
    Timing timing = fast();
    timing.roots_interval = 100ms;
    return timing;
  }

  void SetUp() override {
    ExtensionTest::SetUp();
    use_timing(fast());
    host->set_info_dictionary(boost::json::object{{"TWHandoffPath", handoff.string()}});
    service.set_roots({{"v1", kRoot}});
    service.set_badge(kNote, "conflict");
  }

  void TearDown() override {
    ExtensionTest::TearDown();
    EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 0; }))
        << "a connection outlived the object";
  }

  // Takes effect for objects created afterwards.
  void use_timing(Timing timing) {
    ExtensionConfig config;  // the real worker
    config.timing = timing;
    set_extension_config(std::move(config));
  }

  // Created with the record cleared after init: from here on the object may only set badges.
  ObjectId create_quiet() {
    const ObjectId id = create();
    host->clear_calls();
    return id;
  }

  // Created against a running service, with the roots known and the vault followed.
  ObjectId create_settled() {
    service.write_handoff(handoff);
    const ObjectId id = create_quiet();
    EXPECT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }));
    return id;
  }

  void request_badge(ObjectId id, const std::string& path) {
    EXPECT_TRUE(host->send(id, "requestBadgeIdentifierForURL:", file(path, "md")).has_value());
  }

  // Every (path, identifier) set so far, in order.
  std::vector<std::pair<std::string, std::string>> badges_set() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : host->calls_named("setBadgeIdentifier")) {
      out.emplace_back(call.at("path").as_string(), call.at("identifier").as_string());
    }
    return out;
  }

  bool wait_for_badge(const std::string& path, const std::string& identifier, std::chrono::milliseconds timeout = 5s) {
    return wait_for_badge_call(*host, path, identifier, timeout);
  }

  // Whether the worker has logged `count` roots refreshes in vain since the record was
  // cleared: each says so once it has given up on the hand-off file or the service.
  bool wait_for_roots_refreshes_in_vain(std::size_t count) const {
    return host->wait_for_calls(
        [&](const std::vector<boost::json::object>& calls) {
          std::size_t seen = 0;
          for (const auto& call : calls) {
            if (call.at("call") == "log" && call.at("message") == "the vault roots are unknown: the query failed")
              ++seen;
          }
          return seen >= count;
        },
        10s);
  }

  // Every call on the host since the record was cleared only sets badges (or logs,
  // which Finder never sees).
  void expect_only_badge_calls() const {
    for (const auto& call : host->calls()) {
      const auto& name = call.at("call");
      EXPECT_TRUE(name == "dispatchMain" || name == "setBadgeIdentifier" || name == "log")
          << boost::json::serialize(call);
    }
  }

  // The state the extension comes back to by itself: roots and the stream back, a
  // badge answered, roots refreshed at their interval, and no connection but the
  // stream's left open on the service.
  void expect_recovered(ObjectId id, testing::FakeService& to, const std::string& badge = "conflict") {
    ASSERT_TRUE(to.wait_for([&] { return to.open_streams("v1") == 1; }, 10s)) << "the vault is followed again";
    request_badge(id, kNote);
    EXPECT_TRUE(wait_for_badge(kNote, badge));
    const std::size_t roots_queries = to.queries("fileManager.roots").size();
    EXPECT_TRUE(to.wait_for([&] { return to.queries("fileManager.roots").size() >= roots_queries + 2; }))
        << "roots are asked for at their interval";
    EXPECT_TRUE(to.wait_for([&] { return to.open_connections() == 1; })) << "only the stream stays connected";
    EXPECT_EQ(live_worker_threads(), 1u);
    expect_only_badge_calls();
  }

  testing::ScratchDir dir;
  testing::FakeService service;
  std::filesystem::path handoff = dir.file("handoff.json");
};

}  // namespace tarnwick::finder::fixture
