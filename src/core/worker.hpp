#pragma once
// The worker: the one thread per principal class instance that talks to the main
// application. Everything else reaches it through Request values.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/rules/host.hpp"
#include "core/request.hpp"
#include "core/roots.hpp"
#include "core/session.hpp"
#include "remote/cancel.hpp"

namespace tarnwick::finder {

// The worker's cadence. The defaults are the product's; tests may run it faster.
struct Timing {
  std::chrono::milliseconds roots_interval{30'000};  // roots query; first tick at once
  std::chrono::milliseconds flush_delay{100};        // first Badge -> badges query
  std::size_t max_paths_per_query = 200;
  std::chrono::milliseconds refresh_delay{500};           // first VaultChanged -> refresh
  std::chrono::milliseconds call_timeout = kCallTimeout;  // handshake, query, opening a stream
  // A run time that failed is rebuilt after this delay, doubled after each failure
  // in a row up to restart_delay_max; the first delay again once a run lasted that long.
  std::chrono::milliseconds restart_delay{1'000};
  std::chrono::milliseconds restart_delay_max{30'000};
  friend bool operator==(const Timing&, const Timing&) = default;
};

// How many paths asked while no roots are known are kept for when they are.
inline constexpr std::size_t kMaxWaitingPaths = 10'000;

// The worker's waiting points, where a test can make it fail (WorkerStart::fault).
enum class FaultPoint {
  RunTime,      // a handler of the run time itself throws: the run time is rebuilt
  Wait,         // the loop's wait for its next event
  Request,      // handling a request
  Deadline,     // handling the roots tick, a refresh or a flush
  InlineQuery,  // a query asked inside the loop, without a session
  QueryTask,    // a query asked by a task, on a session
};

// What `init` hands to the worker thread.
struct WorkerStart {
  std::optional<std::string> handoff_value;  // TWHandoffPath, if it was a string
  SharedRoots roots;
  RequestSender sender;
  RequestReceiver receiver;
  remote::CancelToken token;
  std::shared_ptr<Host> host;
  Timing timing;
  // Tests only: called at each waiting point; what it throws there is handled as any
  // failure at that point is. Empty in the product.
  std::function<void(FaultPoint)> fault;
};

// The worker thread body: builds a single-threaded run time, finds the hand-off
// file below the user's home directory (an absolute value replaces it), and runs
// the worker loop until the token is cancelled. Returns when the loop ends, or at
// once without a hand-off path value, or, having logged why, with a relative one and
// no home directory.
//
// Nothing a peer, a file or the system does ends it before the token does: a query
// that throws fails that query; an event whose handling throws is dropped; a run
// time that fails (or keeps failing) is rebuilt after Timing::restart_delay, with
// the same channel, roots list and token. Cancelling the token ends every wait.
void run_worker_thread(WorkerStart start);

// The hand-off file's full path: an absolute `value` replaces `home`, any other is
// put below it after one separator. "~" has no special meaning.
std::string join_home(const std::string& home, const std::string& value);

// The worker loop, on the awaiting coroutine's executor (the worker thread's single-
// threaded run time). Completes when the token is cancelled or the channel closes,
// after aborting every subscription. `handoff_path` is the full path of the file.
// `start` must outlive the loop: its receiver is used in place, so that a rebuilt
// loop goes on with the requests still queued.
boost::asio::awaitable<void> worker(std::string handoff_path, WorkerStart& start);

}  // namespace tarnwick::finder
