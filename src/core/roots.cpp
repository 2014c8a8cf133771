#include "core/roots.hpp"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/subscription.hpp"
#include "core/rules/within.hpp"
#include "remote/streams.hpp"

namespace tarnwick::finder {

RootsSnapshot::RootsSnapshot(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved)
    : roots_(std::move(roots)), resolved_(std::move(resolved)) {
  resolved_.resize(roots_.size());
  forms_.reserve(roots_.size() * 2);
  for (const auto& root : roots_) forms_.emplace_back(root.root);
  for (const auto& form : resolved_) forms_.emplace_back(form);
  index_.reserve(forms_.size());
  for (std::size_t i = 0; i < forms_.size(); ++i) {
    if (i < roots_.size() || !resolved_[i - roots_.size()].empty()) index_.insert(forms_[i].text());
  }
}

bool RootsSnapshot::holds(std::string_view path) const {
  return is_ascii(path) ? holds_nfc(path) : holds_nfc(to_nfc(path));
}

// within() holds when the path, without trailing "/", is a root or starts with one
// followed by "/": so when that text, or one of its prefixes that ends before a "/",
// is a root's form.
bool RootsSnapshot::holds_nfc(std::string_view path) const {
  if (index_.empty()) return false;
  const std::string_view p = strip_trailing_slashes(path);
  if (index_.contains(p)) return true;
  for (std::size_t at = p.find('/'); at != std::string_view::npos; at = p.find('/', at + 1)) {
    if (index_.contains(p.substr(0, at))) return true;
  }
  return false;
}

bool RootsSnapshot::is_root(std::string_view folder) const {
  if (is_ascii(folder)) return index_.contains(strip_trailing_slashes(folder));
  const std::string nfc = to_nfc(folder);
  return index_.contains(strip_trailing_slashes(nfc));
}

std::optional<std::string> RootsSnapshot::resolved_form(std::string_view root) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (roots_[i].root == root && !resolved_[i].empty()) return resolved_[i];
  }
  return std::nullopt;
}

void RootsList::replace(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved) {
  auto next = std::make_shared<const RootsSnapshot>(std::move(roots), std::move(resolved));
  std::lock_guard lock(mutex_);
  current_.swap(next);
  version_.fetch_add(1, std::memory_order_release);
}  // the old snapshot is released here, after the lock, unless a reader still has it

std::shared_ptr<const RootsSnapshot> RootsList::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::string resolve_root(const std::string& root) {
  if (root.empty() || root.find('\0') != std::string::npos) return {};
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  std::string out(resolved.get());
  return within(root, out) && within(out, root) ? std::string() : out;
}

std::vector<protocol::FileManagerRoot> roots_of(std::optional<boost::json::value> outcome) {
  return known_roots_of(std::move(outcome)).value_or(std::vector<protocol::FileManagerRoot>{});
}

std::optional<std::vector<protocol::FileManagerRoot>> known_roots_of(std::optional<boost::json::value> outcome) {
  if (!outcome) return std::nullopt;
  auto decoded = protocol::decode_roots_result(std::move(*outcome));
  if (!decoded) return std::nullopt;
  return std::move(decoded->vaults);
}

struct RootResolver::State {
  std::mutex mutex;
  std::condition_variable found;
  // Every listed root's form; nullopt until a helper found it. A root listed before
  // keeps its form: asking the file system again for each of thousands of vaults at
  // every refresh kept the worker busy.
  std::unordered_map<std::string, std::optional<std::string>> forms;
  std::deque<std::string> queue;            // roots no helper has taken yet
  std::unordered_set<std::string> awaited;  // what forms() waits for now
  std::size_t helpers = 0;
  std::function<void()> late;
  bool late_told = false;  // since the last forms()
};

void RootResolver::help(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->queue.empty()) {
    const std::string root = std::move(state->queue.front());
    state->queue.pop_front();
    const auto asked = state->forms.find(root);
    if (asked == state->forms.end() || asked->second) continue;  // no longer listed, or found already
    lock.unlock();
    std::string form = resolve_root(root);
    lock.lock();
    const auto listed = state->forms.find(root);
    if (listed == state->forms.end()) continue;  // left the list meanwhile
    listed->second = std::move(form);
    state->found.notify_all();
    if (state->awaited.contains(root) || !state->late || state->late_told) continue;
    state->late_told = true;
    const auto late = state->late;
    lock.unlock();
    late();
    lock.lock();
  }
  --state->helpers;
}

RootResolver::RootResolver() : state_(std::make_shared<State>()) {}

void RootResolver::on_late(std::function<void()> late) {
  std::lock_guard lock(state_->mutex);
  state_->late = std::move(late);
}

std::vector<std::string> RootResolver::forms(const std::vector<protocol::FileManagerRoot>& roots,
                                             std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(state_->mutex);
  State& state = *state_;
  state.late_told = false;
  std::unordered_set<std::string_view> listed;
  listed.reserve(roots.size());
  for (const auto& root : roots) listed.insert(root.root);
  std::erase_if(state.forms, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::erase_if(state.queue, [&](const std::string& root) { return !listed.contains(root); });
  for (const auto& root : roots) {
    if (!state.forms.try_emplace(root.root).second) continue;
    state.queue.push_back(root.root);
    state.awaited.insert(root.root);
  }
  while (state.helpers < std::min(kRootResolvers, state.queue.size())) {
    try {
      std::thread(help, state_).detach();
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the roots are used as listed until the next install
    }
    ++state.helpers;
  }
  const auto all_found = [&] {
    return std::all_of(state.awaited.begin(), state.awaited.end(), [&](const std::string& root) {
      const auto form = state.forms.find(root);
      return form == state.forms.end() || form->second.has_value();
    });
  };
  if (state.helpers > 0) state.found.wait_until(lock, deadline, all_found);
  state.awaited.clear();
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& root : roots) out.push_back(state.forms.at(root.root).value_or(std::string()));
  return out;
}

void RootsList::install(const std::vector<protocol::FileManagerRoot>& roots) {
  replace(roots, resolver_.forms(roots, kRootResolveWait));
}

std::vector<protocol::FileManagerRoot> usable_roots(const std::vector<protocol::FileManagerRoot>& roots) {
  std::vector<protocol::FileManagerRoot> out;
  out.reserve(roots.size());
  for (const auto& root : roots) {
    auto checked = checked_root(root.root);
    if (!checked) continue;
    out.push_back(root);
    out.back().root = std::move(*checked);
  }
  return out;
}

// A subscription that ended by itself: a stream that opened leaves nothing behind,
// one that did not puts its vault's next try off.
void VaultStreams::note_ended(const std::string& vault, const Subscription& entry) {
  if (*entry.opened) {
    refused_.erase(vault);
    return;
  }
  const auto [it, first] = refused_.try_emplace(vault, Refused{{}, start_.retry_after});
  if (!first) it->second.delay = std::min(it->second.delay * 2, start_.retry_after * kMaxRetryPeriods);
  it->second.retry_at = entry.started + it->second.delay;
}

void VaultStreams::start_one(const protocol::FileManagerRoot& root, const Session& session, bool changed,
                             std::size_t started) {
  remote::EventSubscription subscription{start_.client_id, session.session_id, root.vault_instance_id, std::nullopt, 0};
  Subscription entry{root.root, {}, Clock::now()};
  entry.task = remote::spawn_task(
      start_.executor,
      run_subscription(session.transport.clone(), std::move(subscription), root.root, start_.sender, start_.token,
                       changed, start_.host, kStreamOpenSpacing * static_cast<int>(started), entry.opened));
  table_.emplace(root.vault_instance_id, std::move(entry));
}

std::size_t VaultStreams::follow(const std::vector<protocol::FileManagerRoot>& roots,
                                 const std::optional<Session>& session, const std::set<std::string>& changed) {
  if (session) {
    auto endpoint = std::pair{session->transport.port, session->transport.token};
    if (endpoint_ && *endpoint_ != endpoint) {
      table_.clear();
      refused_.clear();  // another service: what this one refused says nothing of it
    }
    endpoint_ = std::move(endpoint);
  }

  // Each vault's root as listed first; a running subscription stays when its root is
  // any of the vault's.
  const Clock::time_point now = Clock::now();
  std::unordered_map<std::string_view, std::vector<std::string_view>> listed;
  listed.reserve(roots.size());
  for (const auto& root : roots) listed[root.vault_instance_id].push_back(root.root);
  for (auto it = table_.begin(); it != table_.end();) {
    const auto& [vault, entry] = *it;
    const auto found = listed.find(vault);
    const bool still_listed = found != listed.end() &&
                              std::find(found->second.begin(), found->second.end(), entry.root) != found->second.end();
    if (still_listed && !entry.task.is_finished()) {
      ++it;
      continue;
    }
    if (still_listed) note_ended(vault, entry);
    it->second.task.abort();  // nothing for a task that already ended by itself
    it = table_.erase(it);
  }
  std::erase_if(refused_, [&](const auto& entry) { return !listed.contains(entry.first); });

  // The vaults to start, each once: those not refused in list order, then those whose
  // retry is due. A retry comes a tenth of its delay early, so that one due at a
  // roots reply is not put off by that reply's own latency to the one after.
  std::vector<const protocol::FileManagerRoot*> fresh;
  std::vector<const protocol::FileManagerRoot*> retries;
  std::size_t unfollowed = 0;
  for (const auto& root : roots) {
    if (listed.erase(root.vault_instance_id) == 0) continue;  // a later root of a vault already seen
    if (table_.contains(root.vault_instance_id)) continue;
    const auto refused = refused_.find(root.vault_instance_id);
    if (refused == refused_.end()) {
      fresh.push_back(&root);
    } else if (refused->second.retry_at <= now + refused->second.delay / 10) {
      retries.push_back(&root);
    } else {
      ++unfollowed;
    }
  }
  std::size_t started = 0;
  for (const auto* list : {&fresh, &retries}) {
    for (const auto* root : *list) {
      if (!session || table_.size() >= kMaxEventStreams) {
        ++unfollowed;
        continue;
      }
      start_one(*root, *session, changed.contains(root->vault_instance_id), started++);
    }
  }
  return unfollowed;
}

std::size_t apply_roots(RootsList& list, VaultStreams& streams, const std::optional<Session>& session,
                        const std::vector<protocol::FileManagerRoot>& roots, const std::set<std::string>& changed) {
  const auto usable = usable_roots(roots);
  list.install(usable);
  return streams.follow(usable, session, changed);
}

}  // namespace tarnwick::finder
