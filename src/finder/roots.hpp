#pragma once
// The vault roots: the shared, lock-protected list, and installing a new one.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "finder/request.hpp"
#include "finder/session.hpp"
#include "protocol/execution.hpp"
#include "remote/cancel.hpp"
#include "remote/task.hpp"

namespace tarnwick::finder {

// The roots last installed by apply_roots. Written only by the worker, by replacing
// the whole list; readers (the worker's badge filter, the menu) copy or scan it
// under the lock and hold it for nothing else.
struct RootsList {
  std::mutex mutex;
  std::vector<protocol::FileManagerRoot> roots;

  std::vector<protocol::FileManagerRoot> copy() {
    std::lock_guard lock(mutex);
    return roots;
  }
};
using SharedRoots = std::shared_ptr<RootsList>;

// One running vault subscription: the root path it was started for, and its task.
struct Subscription {
  std::string root;
  remote::TaskHandle task;
};

// The worker's subscriptions, keyed by vault instance identifier. Worker thread only.
using SubscriptionTable = std::map<std::string, Subscription>;

// The roots a roots query reported: its result's "vaults" in wire order, duplicates
// kept; empty when the query failed or its result does not decode.
std::vector<protocol::FileManagerRoot> roots_of(std::optional<boost::json::value> outcome);

// Installs `roots`:
// 1. swaps a copy into the shared list under its lock (held for nothing else);
// 2. keeps only the subscriptions whose task is still running and whose vault is
//    still listed with the same root path (byte for byte); aborts the others;
// 3. with a session, starts a subscription on `executor` for each listed vault that
//    has none, in list order (the first of two roots with one identifier wins),
//    with the session's transport, `client_id`, the session's identifier, an empty
//    resume position, `sender` and `token` itself; without a session, starts none.
// Runs on the worker thread, inside the worker's run time.
void apply_roots(const SharedRoots& shared, SubscriptionTable& subscriptions, const std::optional<Session>& session,
                 std::vector<protocol::FileManagerRoot> roots, const std::string& client_id,
                 const RequestSender& sender, const remote::CancelToken& token,
                 const boost::asio::any_io_executor& executor);

}  // namespace tarnwick::finder
