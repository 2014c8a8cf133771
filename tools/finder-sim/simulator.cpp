/*
 * Sets up the host that plays the system, keeps the list of live objects on it and writes the
 * output lines. An object's number enters the list in create, is looked up by pick and leaves in
 * release or release_all. Output serialises its writers with a mutex, whereas the object list has
 * no lock and must stay on one thread.
 */
#include "simulator.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <string>

#include "core/finder.hpp"
#include "core/principal.hpp"
#include "protocol/codec.hpp"

namespace tarnwick::findersim {

namespace json = boost::json;

std::shared_ptr<RecordingHost> make_host(const Options& options) {
  auto host = RecordingHost::create(RecordingHost::MainQueue::Thread);
  host->set_info_dictionary(options.info);
  host->set_localizations(options.strings);
  host->set_missing_symbols(options.missing_symbols);

  // Copies the current configuration and replaces just the timing, so its other settings survive.
  // This has to precede the creation of objects that should run at this cadence.
  finder::ExtensionConfig config = finder::extension_config();
  config.timing = options.timing;
  finder::set_extension_config(std::move(config));
  return host;
}

bool printed_by_default(const json::object& call) {
  static constexpr std::array<std::string_view, 7> kReads{
      "objectForInfoDictionaryKey",
      "localizedStringForKey",
      "selectedItemURLs",
      "imageWithSystemSymbolName",
      "imageWithSymbolConfiguration",
      "dispatchMain",
      "log",
  };
  // A record without a string under "call" cannot be matched against the list, so it is printed
  // rather than dropped.
  const json::value* name = call.if_contains("call");
  if (name == nullptr || !name->is_string()) return true;
  return std::find(kReads.begin(), kReads.end(), std::string_view(name->get_string())) == kReads.end();
}

void Output::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Output::json(const json::object& object) { line(protocol::json_stringify(object)); }

void report_error(std::string_view message) {
  json::object error;
  error["error"] = message;
  // The newline is joined on first so that the whole line goes out in a single fwrite, as no mutex
  // is held here.
  const std::string text = protocol::json_stringify(error) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::uint64_t> Objects::create() {
  auto id = host_->create_object(finder::kPrincipalClassName);
  if (id) live_.push_back(*id);
  return id;
}

std::optional<std::uint64_t> Objects::pick(std::optional<std::uint64_t> id) const {
  if (!id) {
    if (live_.empty()) return std::nullopt;
    // With live objects 4 and 7, no id gives 7; once 7 is released, the default falls back to 4.
    return live_.back();
  }
  if (std::find(live_.begin(), live_.end(), *id) == live_.end()) return std::nullopt;
  return id;
}

bool Objects::release(std::uint64_t id) {
  const auto it = std::find(live_.begin(), live_.end(), id);
  if (it == live_.end()) return false;
  // Removed before the host is called, so the number can't be picked again whatever the host
  // returns.
  live_.erase(it);
  return host_->release(id);
}

bool Objects::release_all(std::chrono::milliseconds timeout) {
  // Taken before the releases, so the time they and the workers use comes off the final wait: if 4
  // of 15 seconds are gone, about 11 remain for the main queue.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const std::uint64_t id : live_) host_->release(id);
  live_.clear();
  if (!finder::wait_for_worker_threads(0, timeout)) return false;

  // The main queue is serial: once this runs, every batch a worker left has run.
  auto drained = std::make_shared<std::promise<void>>();
  // The queued task shares ownership of the promise, so it can still set it if it runs after this
  // function has timed out and returned.
  std::future<void> done = drained->get_future();
  host_->dispatch_main([drained] { drained->set_value(); });
  return done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace tarnwick::findersim
