#include "finder/roots.hpp"

#include <algorithm>
#include <utility>

#include "finder/subscription.hpp"
#include "remote/streams.hpp"

namespace tarnwick::finder {

std::vector<protocol::FileManagerRoot> roots_of(std::optional<boost::json::value> outcome) {
  if (!outcome) return {};
  auto decoded = protocol::decode_roots_result(std::move(*outcome));
  if (!decoded) return {};
  return std::move(decoded->vaults);
}

void apply_roots(const SharedRoots& shared, SubscriptionTable& subscriptions, const std::optional<Session>& session,
                 std::vector<protocol::FileManagerRoot> roots, const std::string& client_id,
                 const RequestSender& sender, const remote::CancelToken& token,
                 const boost::asio::any_io_executor& executor) {
  {
    auto copy = roots;  // made before the lock, so the lock covers only the swap
    std::lock_guard lock(shared->mutex);
    shared->roots.swap(copy);
  }  // the old list is released here, after the lock

  for (auto it = subscriptions.begin(); it != subscriptions.end();) {
    const auto& [vault, entry] = *it;
    const bool still_listed = std::any_of(roots.begin(), roots.end(), [&](const protocol::FileManagerRoot& root) {
      return root.vault_instance_id == vault && root.root == entry.root;
    });
    if (still_listed && !entry.task.is_finished()) {
      ++it;
      continue;
    }
    it->second.task.abort();  // nothing for a task that already ended by itself
    it = subscriptions.erase(it);
  }

  if (!session) return;

  for (const auto& root : roots) {
    if (subscriptions.contains(root.vault_instance_id)) continue;
    remote::EventSubscription subscription{client_id, session->session_id, root.vault_instance_id, std::nullopt, 0};
    auto task = remote::spawn_task(executor, run_subscription(session->transport.clone(), std::move(subscription),
                                                              root.root, sender, token));
    subscriptions.emplace(root.vault_instance_id, Subscription{root.root, std::move(task)});
  }
}

}  // namespace tarnwick::finder
