/*
 * Puts a scripted worker's body into the extension config, so that objects created afterwards run
 * it, and lets a test read back what that worker has seen.
 */
#include "worker.hpp"

#include "extension_fixture.hpp"

namespace tarnwick::finder::runtime_test {

Worker::Worker() : scripted_(std::make_shared<fixture::ScriptedWorker>()) {
  scripted_->roots = {protocol::FileManagerRoot{"vault-1", "/v"}};
  scripted_->badge_identifier = std::string(kConflictBadge);
  ExtensionConfig config;
  config.worker_body = scripted_->body();
  set_extension_config(std::move(config));
}

Worker::~Worker() { set_extension_config({}); }

std::vector<std::string> Worker::requests() const { return scripted_->seen().requests; }

// Passes at count or more, so a test that needs an exact number must also check requests().
bool Worker::wait_for_requests(std::size_t count) const {
  return scripted_->wait([&](const fixture::ScriptedWorker::Seen& seen) { return seen.requests.size() >= count; });
}

std::optional<std::string> Worker::handoff_value() const {
  // The value is read after the worker reports its start, since earlier it may not be recorded
  // yet.
  scripted_->wait([](const fixture::ScriptedWorker::Seen& seen) { return seen.started; });
  return scripted_->seen().handoff_value;
}

bool Worker::all_ended() { return wait_for_worker_threads(0, std::chrono::seconds(5)); }

}  // namespace tarnwick::finder::runtime_test
