#pragma once
// The worker: the one thread per principal class instance that talks to the main
// application. Everything else reaches it through Request values.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "finder/host.hpp"
#include "finder/request.hpp"
#include "finder/roots.hpp"
#include "remote/cancel.hpp"

namespace tarnwick::finder {

// The worker's cadence. The defaults are the product's; tests may run it faster.
struct Timing {
  std::chrono::milliseconds roots_interval{30'000};  // roots query; first tick at once
  std::chrono::milliseconds flush_delay{100};        // first Badge -> badges query
  std::size_t max_paths_per_query = 200;
  std::chrono::milliseconds refresh_delay{500};      // first VaultChanged -> refresh
  std::chrono::milliseconds call_timeout{3'000};     // handshake, query, opening a stream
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
};

// The worker thread body: builds a single-threaded run time, finds the hand-off
// file below the user's home directory (an absolute value replaces it), and runs
// the worker loop until the token is cancelled. Returns when the loop ends, or at
// once without a hand-off path value or a home directory.
void run_worker_thread(WorkerStart start);

// The hand-off file's full path: an absolute `value` replaces `home`, any other is
// put below it after one separator. "~" has no special meaning.
std::string join_home(const std::string& home, const std::string& value);

// The worker loop, on the awaiting coroutine's executor (the worker thread's single-
// threaded run time). Completes when the token is cancelled or the channel closes,
// after aborting every subscription. `handoff_path` is the full path of the file.
boost::asio::awaitable<void> worker(std::string handoff_path, WorkerStart start);

}  // namespace tarnwick::finder
