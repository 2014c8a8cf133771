/*
 * Matches folder paths against the current vault roots, which are held as an immutable snapshot
 * and replaced whole. The outcome of a roots query is decoded first; apply_roots then resolves
 * links in each root, installs the new list and brings the table of running subscriptions into
 * line with it. Readers take the snapshot under a short lock and go on using it unlocked, even
 * after a newer list is installed.
 */
#include "finder/roots.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "finder/subscription.hpp"
#include "finder/rules/within.hpp"
#include "remote/streams.hpp"

namespace tarnwick::finder {

// `forms_` holds the reported roots at 0..n-1 and their resolved forms at n..2n-1, so root i pairs
// with n + i: with 3 roots, root 1 has its resolved form at index 4.
RootsSnapshot::RootsSnapshot(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved)
    : roots_(std::move(roots)), resolved_(std::move(resolved)) {
  // A short `resolved` is padded with empty strings, which mean "no second form"; the loops below
  // index both lists by the same i.
  resolved_.resize(roots_.size());
  forms_.reserve(roots_.size() * 2);
  for (const auto& root : roots_) forms_.emplace_back(root.root);
  for (const auto& form : resolved_) forms_.emplace_back(form);
}

bool RootsSnapshot::holds(std::string_view path) const {
  // Normalises once here rather than once per root; ASCII text is already NFC.
  return is_ascii(path) ? holds_nfc(path) : holds_nfc(to_nfc(path));
}

bool RootsSnapshot::holds_nfc(std::string_view path) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (forms_[i].holds_nfc(path) || (!resolved_[i].empty() && forms_[roots_.size() + i].holds_nfc(path))) return true;
  }
  return false;
}

bool RootsSnapshot::is_root(std::string_view folder) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (forms_[i].is(folder) || (!resolved_[i].empty() && forms_[roots_.size() + i].is(folder))) return true;
  }
  return false;
}

std::optional<std::string> RootsSnapshot::resolved_form(std::string_view root) const {
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (roots_[i].root == root && !resolved_[i].empty()) return resolved_[i];
  }
  return std::nullopt;
}

void RootsList::replace(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved) {
  // Built before locking, so readers wait for no more than a pointer swap.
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
  // A NUL would cut the path short at c_str(), and a different path would be resolved.
  if (root.empty() || root.find('\0') != std::string::npos) return {};
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  std::string out(resolved.get());
  // Containment both ways means the same path apart from normalisation and trailing slashes, which
  // adds nothing to match: "/data/v/" resolving to "/data/v" gives an empty string, while
  // "/link/v" resolving to "/data/v" is returned.
  return within(root, out) && within(out, root) ? std::string() : out;
}

std::vector<protocol::FileManagerRoot> roots_of(std::optional<boost::json::value> outcome) {
  return known_roots_of(std::move(outcome)).value_or(std::vector<protocol::FileManagerRoot>{});
}

// Nullopt stands for a failed or undecodable query, kept apart from a successful one that lists no
// vaults; roots_of merges the two.
std::optional<std::vector<protocol::FileManagerRoot>> known_roots_of(std::optional<boost::json::value> outcome) {
  if (!outcome) return std::nullopt;
  auto decoded = protocol::decode_roots_result(std::move(*outcome));
  if (!decoded) return std::nullopt;
  return std::move(decoded->vaults);
}

void apply_roots(const SharedRoots& shared, SubscriptionTable& subscriptions, const std::optional<Session>& session,
                 std::vector<protocol::FileManagerRoot> roots, const std::string& client_id,
                 const RequestSender& sender, const remote::CancelToken& token,
                 const boost::asio::any_io_executor& executor, const std::set<std::string>& changed,
                 const std::shared_ptr<Host>& host) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const auto& root : roots) resolved.push_back(resolve_root(root.root));
  shared->replace(roots, std::move(resolved));

  for (auto it = subscriptions.begin(); it != subscriptions.end();) {
    const auto& [vault, entry] = *it;
    const bool still_listed = std::any_of(roots.begin(), roots.end(), [&](const protocol::FileManagerRoot& root) {
      return root.vault_instance_id == vault && root.root == entry.root;
    });
    // A finished task is dropped even when its vault is still listed, so that the loop below can
    // start a new one.
    if (still_listed && !entry.task.is_finished()) {
      ++it;
      continue;
    }
    it->second.task.abort();  // nothing for a task that already ended by itself
    it = subscriptions.erase(it);
  }

  // Comes after the pass above, so subscriptions of removed or moved vaults end even without a
  // session.
  if (!session) return;

  for (const auto& root : roots) {
    if (subscriptions.contains(root.vault_instance_id)) continue;
    remote::EventSubscription subscription{client_id, session->session_id, root.vault_instance_id, std::nullopt, 0};
    auto task =
        remote::spawn_task(executor, run_subscription(session->transport.clone(), std::move(subscription), root.root,
                                                      sender, token, changed.contains(root.vault_instance_id), host));
    subscriptions.emplace(root.vault_instance_id, Subscription{root.root, std::move(task)});
  }
}

}  // namespace tarnwick::finder
