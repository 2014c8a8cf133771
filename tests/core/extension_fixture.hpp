#pragma once
// Driving the principal class the way Finder does: through the recording host, by
// selector, with a scripted worker in place of the real one.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/rules/badges.hpp"
#include "core/finder.hpp"
#include "core/principal.hpp"
#include "hosts/recording/host.hpp"

namespace tarnwick::finder::fixture {

using namespace std::chrono_literals;
using recording::RecordingHost;

// A worker body that installs scripted roots, writes down every request it receives
// ("badge:/p", "end:/p", "folder:/p"), answers folder questions after a delay and,
// when given a badge identifier, sets it on each path asked about the way the real
// worker does (set_badges). It runs until the object's token is cancelled, as the
// real worker does.
class ScriptedWorker : public std::enable_shared_from_this<ScriptedWorker> {
 public:
  struct Seen {
    bool started = false;
    bool ended = false;
    bool cancelled_at_end = false;
    std::optional<std::string> handoff_value;
    std::string thread_name;
    Timing timing;
    std::vector<std::string> requests;
  };

  // The script; set before the object is created.
  std::vector<protocol::FileManagerRoot> roots;
  std::chrono::milliseconds folder_delay{0};
  bool folder_answer = true;
  std::optional<std::string> badge_identifier;

  std::function<void(WorkerStart)> body() {
    return [self = shared_from_this()](WorkerStart start) { self->run(std::move(start)); };
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  bool wait(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
  }

 private:
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f(seen_);
    }
    changed_.notify_all();
  }

  void run(WorkerStart start) {
    start.roots->replace(roots);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    update([&](Seen& s) {
      s.started = true;
      s.handoff_value = start.handoff_value;
      s.thread_name = name;
      s.timing = start.timing;
    });
    boost::asio::io_context io;
    boost::asio::co_spawn(io, loop(start), boost::asio::detached);
    io.run();
    update([&](Seen& s) {
      s.ended = true;
      s.cancelled_at_end = start.token.is_cancelled();
    });
  }

  boost::asio::awaitable<void> loop(WorkerStart& start) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto next = co_await (start.receiver.receive() || start.token.wait());
      if (next.index() == 1) co_return;
      Request request = std::move(std::get<0>(next));
      if (auto* badge = std::get_if<Request::Badge>(&request.value)) {
        update([&](Seen& s) { s.requests.push_back("badge:" + badge->path); });
        if (badge_identifier) set_badges(*start.host, {{badge->path, *badge_identifier}});
      } else if (auto* end = std::get_if<Request::EndObserving>(&request.value)) {
        update([&](Seen& s) { s.requests.push_back("end:" + end->path); });
      } else if (auto* folder = std::get_if<Request::Folder>(&request.value)) {
        update([&](Seen& s) { s.requests.push_back("folder:" + folder->path); });
        boost::asio::co_spawn(executor, answer(std::move(folder->reply)), boost::asio::detached);
      }
    }
  }

  boost::asio::awaitable<void> answer(std::promise<bool> reply) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, folder_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    reply.set_value(folder_answer);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
};

// A test of the principal class: the class registered (once per process, as `run`
// does), a fresh recording host, and a scripted worker installed for every object
// the test creates. Every object is released at the end, and its worker thread must
// then end.
class ExtensionTest : public ::testing::Test {
 protected:
  using ObjectId = RecordingHost::ObjectId;

  void SetUp() override {
    run(*host, 0, nullptr);
    host->clear_calls();
    ExtensionConfig config;
    config.timing.flush_delay = 7ms;  // recognisable in what the worker is handed
    config.worker_body = worker->body();
    set_extension_config(std::move(config));
  }

  void TearDown() override {
    for (const ObjectId id : objects_) host->release(id);
    EXPECT_TRUE(wait_for_worker_threads(0, 5s)) << "a worker thread outlived its object";
    set_extension_config({});
  }

  // Finder creating the principal class instance.
  ObjectId create() {
    const auto id = host->create_object(kPrincipalClassName);
    EXPECT_TRUE(id.has_value());
    objects_.push_back(id.value_or(0));
    return id.value_or(0);
  }

  // Created, with the scripted worker running and its roots installed.
  ObjectId create_started() {
    const ObjectId id = create();
    EXPECT_TRUE(worker->wait([](const ScriptedWorker::Seen& s) { return s.started; }));
    return id;
  }

  void release(ObjectId id) {
    EXPECT_TRUE(host->release(id));
    std::erase(objects_, id);
  }

  std::optional<Menu> menu(ObjectId id, MenuKind kind = MenuKind::ContextualMenuForItems) {
    auto result = host->send(id, "menuForMenuKind:", kind);
    EXPECT_TRUE(result.has_value());
    const auto* menu = result ? std::get_if<std::optional<Menu>>(&*result) : nullptr;
    EXPECT_NE(menu, nullptr) << "menuForMenuKind: returns a menu or nil";
    return menu != nullptr ? *menu : std::nullopt;
  }

  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const auto& call : host->calls()) names.emplace_back(call.at("call").as_string());
    return names;
  }

  std::vector<std::string> opened_urls() {
    std::vector<std::string> urls;
    for (const auto& call : host->calls_named("openURL")) urls.emplace_back(call.at("url").as_string());
    return urls;
  }

  std::shared_ptr<RecordingHost> host = RecordingHost::create();
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();

 private:
  std::vector<ObjectId> objects_;
};

inline FileItem file(std::string path, std::optional<std::string> extension) {
  return FileItem{std::move(path), false, std::move(extension)};
}

inline FileItem folder(std::string path) { return FileItem{std::move(path), true, std::nullopt}; }

}  // namespace tarnwick::finder::fixture
