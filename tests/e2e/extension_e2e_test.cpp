// The extension end to end: finder-sim playing Finder, tw-dev-service playing the
// main application, both run as processes and spoken to only through their
// interfaces (command and call lines; the control endpoints).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "protocol/codec.hpp"

namespace tarnwick::e2e {
namespace extension_e2e_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The roots refresh runs this often in these tests, so a moved vault is noticed
// quickly (the product refreshes every 30 seconds).
constexpr const char* kRootsIntervalMs = "200";

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ExtensionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    std::string pattern = "/tmp/tw-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    vault_ = dir_ / "notes";
    outside_ = dir_ / "outside";
    for (const char* name : {"a.md", "b.md", "sub/c.md", "my note é.md"}) write(vault_ / name, "# note\n");
    for (const char* name : {"x.md", "Y.MARKDOWN", "readme.txt"}) write(outside_ / name, "text\n");
    json::object state;
    state[path("notes/a.md")] = "conflict";
    state[path("notes/sub/c.md")] = "unsaved";
    write(dir_ / "state.json", protocol::json_stringify(state));
  }

  void TearDown() override {
    if (sim_) {
      const std::size_t inits = count("init");
      EXPECT_EQ(sim_->finish(), 0) << read_file(dir_ / "sim.err");
      // End of input deallocates every object.
      EXPECT_EQ(count("superDealloc"), inits) << sim_->transcript();
    }
    if (service_) {
      const json::object stats = service_->stats();
      EXPECT_EQ(stat(stats, "violations"), 0) << protocol::json_stringify(stats);
      EXPECT_EQ(service_->stop(), 0) << read_file(dir_ / "service.err");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An absolute path below the test's folder.
  std::string path(std::string_view relative) const { return (dir_ / relative).string(); }

  void start_service() {
    service_ = std::make_unique<DevService>(
        dir_ / "handoff.json",
        std::vector<std::string>{"--vault", "notes=" + vault_.string(), "--state", (dir_ / "state.json").string()},
        dir_ / "service.err");
    ASSERT_TRUE(service_->listening()) << read_file(dir_ / "service.err");
  }

  void start_sim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--handoff", (dir_ / "handoff.json").string(), "--roots-interval-ms", kRootsIntervalMs});
    sim_ = std::make_unique<FinderSim>(args, dir_ / "sim.err");
    ASSERT_TRUE(sim_->started());
    sim_->send({{"op", "init"}});
    ASSERT_TRUE(sim_->wait_for([](const json::object& line) { return is_call(line, "init"); }))
        << sim_->transcript() << read_file(dir_ / "sim.err");
  }

  // Both tools, with the extension past its first roots query: badge requests are
  // dropped until it knows the vaults, and it opens each vault's stream right after.
  void start() {
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_TRUE(service_->wait_for_stats([](const json::object& s) { return stat(s, "openStreams") >= 1; }))
        << protocol::json_stringify(service_->stats());
  }

  void ask_badge(const std::string& absolute) { sim_->send({{"op", "badge"}, {"path", absolute}}); }

  // Waits for the badge `identifier` to be set on `absolute`.
  bool badge_set(const std::string& absolute, std::string_view identifier) {
    return sim_
        ->wait_for([&](const json::object& line) {
          return is_call(line, "setBadgeIdentifier", {{"path", absolute}, {"identifier", identifier}});
        })
        .has_value();
  }

  // Waits until each (path, identifier) has been set by a line after the first `since`
  // lines, in any order: a batch goes out in the worker's own order.
  bool badges_set(std::size_t since, const std::vector<std::pair<std::string, std::string>>& expected) {
    auto done = [&] {
      for (const auto& [p, identifier] : expected) {
        const auto& lines = sim_->lines();
        if (std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(since), lines.end(),
                         [&](const json::object& line) {
                           return is_call(line, "setBadgeIdentifier", {{"path", p}, {"identifier", identifier}});
                         })) {
          return false;
        }
      }
      return true;
    };
    return done() || sim_->wait_for([&](const json::object&) { return done(); }).has_value();
  }

  // Asks for the badge of `item` (in a vault) and waits for its answer. Every batch
  // applied before it has then been read whole: a batch's lines come out together.
  void fence(const std::string& item) {
    const std::size_t since = sim_->lines().size();
    ask_badge(item);
    ASSERT_TRUE(sim_->wait_for([&](const json::object& line) {
      return is_call(line, "setBadgeIdentifier", {{"path", item}});
    })) << "fence "
        << item << " (after line " << since << ")\n"
        << sim_->transcript();
  }

  std::size_t count(std::string_view call,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) const {
    std::size_t n = 0;
    for (const auto& line : sim_->lines()) n += is_call(line, call, fields) ? 1 : 0;
    return n;
  }

  HttpAnswer set_badge(const std::string& absolute, const json::value& badge) {
    return service_->control("POST", "/dev/badge", json::object{{"path", absolute}, {"badge", badge}});
  }

  fs::path dir_;
  fs::path vault_;
  fs::path outside_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<FinderSim> sim_;
};

TEST_F(ExtensionE2E, StartsAsFinderExpects) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(count("setDirectoryURLs"), 1u);
  const auto observed = std::find_if(sim_->lines().begin(), sim_->lines().end(),
                                     [](const json::object& l) { return is_call(l, "setDirectoryURLs"); });
  ASSERT_NE(observed, sim_->lines().end());
  EXPECT_EQ(protocol::json_stringify(observed->at("paths")), R"(["/"])");
  std::vector<std::string> images;
  for (const auto& line : sim_->lines()) {
    if (is_call(line, "setBadgeImage")) images.push_back(protocol::json_stringify(line));
  }
  EXPECT_EQ(
      images,
      (std::vector<std::string>{
          R"({"call":"setBadgeImage","identifier":"conflict","symbol":"exclamationmark.triangle.fill","palette":["whiteColor","systemOrangeColor"],"pointSize":24,"weight":"regular","label":"Conflict"})",
          R"({"call":"setBadgeImage","identifier":"unsaved","symbol":"pencil.circle.fill","palette":["whiteColor","systemBlueColor"],"pointSize":24,"weight":"regular","label":"Unsaved changes"})",
      }));
}

TEST_F(ExtensionE2E, BadgesReachTheVaultsItemsOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Outside first: had they been taken, they would be answered in the items' batch or
  // an earlier one, all read by the time the fence is.
  const std::vector<std::string> outside{path("outside/x.md"), path("outside"), path("notesx/a.md")};
  for (const auto& p : outside) ask_badge(p);

  struct Case {
    const char* item;
    const char* identifier;
  };
  const Case cases[] = {
      {"notes/a.md", "conflict"},    {"notes/b.md", ""},  // no badge: set to empty, which clears whatever Finder showed
      {"notes/sub/c.md", "unsaved"}, {"notes/sub", ""},  {"notes", ""},
  };
  const std::size_t since = sim_->lines().size();
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : cases) {
    ask_badge(path(c.item));
    expected.emplace_back(path(c.item), c.identifier);
  }
  ASSERT_TRUE(badges_set(since, expected)) << sim_->transcript();
  ASSERT_NO_FATAL_FAILURE(fence(path("notes/sub/c.md")));

  for (const auto& p : outside)
    EXPECT_EQ(count("setBadgeIdentifier", {{"path", p}}), 0u) << p << "\n" << sim_->transcript();
}

TEST_F(ExtensionE2E, BadgeChangesArriveWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* item : {"notes/a.md", "notes/b.md"}) ask_badge(path(item));
  ASSERT_TRUE(badge_set(path("notes/a.md"), "conflict")) << sim_->transcript();
  ASSERT_TRUE(badge_set(path("notes/b.md"), "")) << sim_->transcript();

  struct Case {
    const char* item;
    json::value badge;
    const char* identifier;
  };
  const Case cases[] = {
      {"notes/b.md", "unsaved", "unsaved"},
      {"notes/a.md", nullptr, ""},
      {"notes/b.md", "conflict", "conflict"},
  };
  for (const Case& c : cases) {
    const auto asked = std::chrono::steady_clock::now();
    const HttpAnswer answer = set_badge(path(c.item), c.badge);
    ASSERT_EQ(answer.status, 200u) << protocol::json_stringify(answer.body);
    EXPECT_EQ(protocol::json_stringify(answer.body.at("delivered")), "1");
    ASSERT_TRUE(badge_set(path(c.item), c.identifier)) << c.item << "\n" << sim_->transcript();
    const auto elapsed = std::chrono::steady_clock::now() - asked;
    // The extension waits 500 ms for more changes, then 100 ms to batch its query. A
    // change that came only after a failed call would wait out its 3 s limit first: the
    // bound sits below that, and five times above the nominal 600 ms for a loaded machine.
    EXPECT_LT(elapsed, 3s) << c.item << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  }
}

TEST_F(ExtensionE2E, ForgetsTheItemsOfAFolderFinderNoLongerShows) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* item : {"notes/a.md", "notes/sub/c.md"}) ask_badge(path(item));
  ASSERT_TRUE(badges_set(0, {{path("notes/a.md"), "conflict"}, {path("notes/sub/c.md"), "unsaved"}}))
      << sim_->transcript();

  sim_->send({{"op", "end-observing"}, {"path", path("notes/sub")}});
  const std::size_t since = sim_->lines().size();
  ASSERT_EQ(set_badge(path("notes/sub/c.md"), "conflict").status, 200u);
  // The change refreshes every item the extension still knows in the vault, in one query.
  ASSERT_TRUE(badges_set(since, {{path("notes/a.md"), "conflict"}})) << sim_->transcript();
  ASSERT_NO_FATAL_FAILURE(fence(path("notes/b.md")));
  EXPECT_EQ(std::count_if(sim_->lines().begin() + static_cast<std::ptrdiff_t>(since), sim_->lines().end(),
                          [&](const json::object& line) {
                            return is_call(line, "setBadgeIdentifier", {{"path", path("notes/sub/c.md")}});
                          }),
            0)
      << sim_->transcript();
}

TEST_F(ExtensionE2E, SurvivesARestartOfTheSession) {
  ASSERT_NO_FATAL_FAILURE(start());
  ask_badge(path("notes/a.md"));
  ASSERT_TRUE(badge_set(path("notes/a.md"), "conflict")) << sim_->transcript();

  const HttpAnswer restart = service_->control("POST", "/dev/restart-session");
  ASSERT_EQ(restart.status, 200u);
  EXPECT_EQ(protocol::json_stringify(restart.body), R"({"forgotten":1})");

  // The next roots refresh finds the session gone; the one after makes a new session
  // and opens the vault's stream again on it.
  const auto renewed = service_->wait_for_stats([](const json::object& s) {
    return stat(s, "handshakes") >= 2 && stat(s, "streamsOpened") >= 2 && stat(s, "openStreams") == 1;
  });
  ASSERT_TRUE(renewed) << protocol::json_stringify(service_->stats());
  EXPECT_GE(stat(*renewed, "unknownSessions"), 1);

  const HttpAnswer change = set_badge(path("notes/a.md"), "unsaved");
  ASSERT_EQ(change.status, 200u);
  EXPECT_EQ(protocol::json_stringify(change.body.at("delivered")), "1");
  EXPECT_TRUE(badge_set(path("notes/a.md"), "unsaved")) << sim_->transcript();

  ask_badge(path("notes/sub/c.md"));
  EXPECT_TRUE(badge_set(path("notes/sub/c.md"), "unsaved")) << sim_->transcript();
}

TEST_F(ExtensionE2E, FollowsAMovedVault) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path moved = dir_ / "moved";
  fs::copy(vault_, moved, fs::copy_options::recursive);
  ASSERT_EQ(set_badge(path("moved/a.md"), "unsaved").status, 200u);

  const HttpAnswer vaults =
      service_->control("POST", "/dev/vaults",
                        json::object{{"vaults", json::array{json::object{{"id", "notes"}, {"root", moved.string()}}}}});
  ASSERT_EQ(vaults.status, 200u) << protocol::json_stringify(vaults.body);
  EXPECT_EQ(protocol::json_stringify(vaults.body.at("closed")), R"(["notes-1"])");

  // A new subscription, for the vault's new instance, replaces the closed one.
  ASSERT_TRUE(service_->wait_for_stats([](const json::object& s) {
    return stat(s, "streamsOpened") >= 2 && stat(s, "openStreams") == 1;
  })) << protocol::json_stringify(service_->stats());

  ask_badge(path("notes/b.md"));  // no longer in a vault: dropped
  ask_badge(path("moved/a.md"));
  ASSERT_TRUE(badge_set(path("moved/a.md"), "unsaved")) << sim_->transcript();
  ASSERT_NO_FATAL_FAILURE(fence(path("moved/b.md")));
  EXPECT_EQ(count("setBadgeIdentifier", {{"path", path("notes/b.md")}}), 0u) << sim_->transcript();

  const HttpAnswer change = set_badge(path("moved/a.md"), "conflict");
  ASSERT_EQ(change.status, 200u);
  EXPECT_EQ(protocol::json_stringify(change.body),
            R"({"path":")" + path("moved/a.md") + R"(","badge":"conflict","vaultInstanceId":"notes-2","delivered":1})");
  EXPECT_TRUE(badge_set(path("moved/a.md"), "conflict")) << sim_->transcript();
}

TEST_F(ExtensionE2E, MenuOpensItemsInTheApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Every byte of the folder's path is one the open URL keeps as it is.
  ASSERT_EQ(dir_.string().find_first_not_of("/-_.~abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  const std::string base = dir_.string();

  struct Item {
    const char* path;
    bool directory;
  };
  struct Case {
    const char* name;
    std::vector<Item> selection;
    const char* kind;
    const char* action;  // the one item's action, or null for no menu
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"a note",
       {{"notes/a.md", false}},
       "items",
       "openWithTarnWick:",
       {"tarnwick://open-file?path=" + base + "/notes/a.md"}},
      {"Markdown anywhere, any case",
       {{"notes/b.md", false}, {"outside/Y.MARKDOWN", false}},
       "items",
       "openWithTarnWick:",
       {"tarnwick://open-file?path=" + base + "/notes/b.md",
        "tarnwick://open-file?path=" + base + "/outside/Y.MARKDOWN"}},
      {"a space and an accent",
       {{"notes/my note é.md", false}},
       "items",
       "openWithTarnWick:",
       {"tarnwick://open-file?path=" + base + "/notes/my%20note%20%C3%A9.md"}},
      {"the vault folder",
       {{"notes", true}},
       "items",
       "openFolder:",
       {"tarnwick://open-folder?path=" + base + "/notes"}},
      {"a folder that is no vault", {{"notes/sub", true}}, "items", nullptr, {}},
      {"a text file", {{"outside/readme.txt", false}}, "items", nullptr, {}},
      {"Markdown with a text file", {{"notes/a.md", false}, {"outside/readme.txt", false}}, "items", nullptr, {}},
      {"two folders", {{"notes", true}, {"outside", true}}, "items", nullptr, {}},
      {"the container menu", {{"notes/a.md", false}}, "container", nullptr, {}},
      {"the sidebar menu", {{"notes", true}}, "sidebar", nullptr, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::array items;
    for (const Item& item : c.selection)
      items.push_back(json::object{{"path", path(item.path)}, {"directory", item.directory}});
    sim_->send({{"op", "select"}, {"items", items}});
    sim_->send({{"op", "menu"}, {"kind", c.kind}});
    const auto menu = sim_->wait_for([](const json::object& line) { return is_call(line, "menu"); });
    ASSERT_TRUE(menu) << sim_->transcript();
    if (c.action == nullptr) {
      EXPECT_EQ(protocol::json_stringify(*menu), R"({"call":"menu","items":null})");
      continue;
    }
    EXPECT_EQ(
        protocol::json_stringify(*menu),
        std::string(R"({"call":"menu","items":[{"title":"Open with TarnWick","action":")") + c.action + R"("}]})");

    sim_->send({{"op", "action"}, {"selector", c.action}});
    std::vector<std::string> opened;
    for (std::size_t i = 0; i < c.urls.size(); ++i) {
      const auto url = sim_->wait_for([](const json::object& line) { return is_call(line, "openURL"); });
      ASSERT_TRUE(url) << sim_->transcript();
      opened.emplace_back(url->at("url").as_string());
    }
    EXPECT_EQ(opened, c.urls);
  }
}

// finder-sim's own options and its handling of bad input, with no service running:
// the extension then simply finds nothing.
TEST_F(ExtensionE2E, PlaysTheSystemItIsToldTo) {
  write(dir_ / "strings.json",
        R"({"chrome:fileManager.openWith":"Ouvrir avec TarnWick","chrome:fileManager.badge.conflict":"Conflit"})");
  ASSERT_NO_FATAL_FAILURE(
      start_sim({"--strings", (dir_ / "strings.json").string(), "--no-symbol", "pencil.circle.fill"}));
  EXPECT_EQ(count("setBadgeImage"), 1u) << sim_->transcript();
  EXPECT_EQ(count("setBadgeImage", {{"identifier", "conflict"}, {"label", "Conflit"}}), 1u) << sim_->transcript();

  sim_->send_text("not json");
  sim_->send_text(R"({"op":"fly"})");
  sim_->send_text(R"({"op":"menu","instance":7})");
  sim_->send_text(R"({"op":"action","selector":"dealloc"})");
  sim_->send({{"op", "select"}, {"items", json::array{json::object{{"path", path("outside/x.md")}}}}});
  sim_->send({{"op", "menu"}});
  const auto menu = sim_->wait_for([](const json::object& line) { return is_call(line, "menu"); });
  ASSERT_TRUE(menu) << sim_->transcript();
  EXPECT_EQ(protocol::json_stringify(*menu),
            R"({"call":"menu","items":[{"title":"Ouvrir avec TarnWick","action":"openWithTarnWick:"}]})");

  // A second object, and a message to the first by number.
  sim_->send({{"op", "init"}});
  ASSERT_TRUE(
      sim_->wait_for([](const json::object& l) { return is_call(l, "init") && l.at("instance").as_int64() == 2; }));
  sim_->send({{"op", "dealloc"}, {"instance", 1}});
  ASSERT_TRUE(
      sim_->wait_for([](const json::object& l) { return is_call(l, "dealloc") && l.at("instance").as_int64() == 1; }));

  // Each bad line got one error line on stderr, and the run went on.
  const std::string errors = read_file(dir_ / "sim.err");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = errors.find("{\"error\":", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u) << errors;
}

// The human view: the folders as a tree, with the badges the extension set.
TEST_F(ExtensionE2E, WatchShowsTheTreeWithItsBadges) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ChildProcess watch(finder_sim_binary(),
                     {"watch", "--handoff", (dir_ / "handoff.json").string(), "--roots-interval-ms", kRootsIntervalMs,
                      "--seconds", "4", vault_.string(), outside_.string()},
                     dir_ / "watch.err");
  ASSERT_TRUE(watch.started());
  std::string output;
  while (auto line = watch.read_line(kStepLimit)) output += *line + "\n";
  ASSERT_EQ(watch.wait(kStepLimit), 0) << read_file(dir_ / "watch.err");

  // Each drawing starts with its head line; the last one shows where things settled.
  const auto head = output.rfind("finder-sim watch · ");
  ASSERT_NE(head, std::string::npos) << output;
  const std::string last = output.substr(head);
  EXPECT_NE(last.find("├── a.md   ⚠ Conflict\n"), std::string::npos) << last;
  EXPECT_NE(last.find("    └── c.md   ✎ Unsaved changes\n"), std::string::npos) << last;
  EXPECT_NE(last.find("├── b.md\n"), std::string::npos) << last;
  EXPECT_NE(last.find("└── x.md\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("\x1b["), std::string::npos) << "no colours when the output is not a terminal";
}

// At the product's cadence (roots every 30 s) the application starting after Finder
// is noticed through its hand-off file: what Finder asked before it was there is
// badged within a moment of the file appearing, without being asked again.
TEST_F(ExtensionE2E, TheApplicationStartingAfterFinderIsNoticedAtOnce) {
  sim_ = std::make_unique<FinderSim>(std::vector<std::string>{"--handoff", (dir_ / "handoff.json").string()},
                                     dir_ / "sim.err");
  ASSERT_TRUE(sim_->started());
  sim_->send({{"op", "init"}});
  ASSERT_TRUE(sim_->wait_for([](const json::object& line) { return is_call(line, "init"); })) << sim_->transcript();
  ask_badge(path("notes/a.md"));
  ask_badge(path("notes/sub/c.md"));

  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(badge_set(path("notes/a.md"), "conflict")) << sim_->transcript();
  const auto badged = std::chrono::system_clock::now();
  const auto appeared = std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / "handoff.json"));
  EXPECT_LT(badged - appeared, 1500ms);
  EXPECT_TRUE(badge_set(path("notes/sub/c.md"), "unsaved")) << sim_->transcript();
}

}  // namespace extension_e2e_test
}  // namespace tarnwick::e2e
