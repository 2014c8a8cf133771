#pragma once
// The vault roots: the shared, lock-protected list, installing a new one, and the
// event streams that follow its vaults.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "core/rules/host.hpp"
#include "core/rules/within.hpp"
#include "core/request.hpp"
#include "core/session.hpp"
#include "protocol/execution.hpp"
#include "remote/cancel.hpp"
#include "remote/task.hpp"

namespace tarnwick::finder {

// One installed list of roots, each also as resolved through symbolic links, and
// both forms brought once into the form paths are compared in. Never changed once
// made: readers share it.
class RootsSnapshot {
 public:
  RootsSnapshot() = default;
  // `resolved[i]` is the resolved form of roots[i], or empty when it is the same or
  // cannot be resolved. A missing or short `resolved` means no forms.
  RootsSnapshot(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved);

  const std::vector<protocol::FileManagerRoot>& roots() const { return roots_; }
  // Parallel to roots(): each one's resolved form, or empty when it has none of its own.
  const std::vector<std::string>& resolved() const { return resolved_; }
  // Whether `path` is a vault's root or lies below one, in either form of the root.
  bool holds(std::string_view path) const;
  // The same for a path known to be in NFC already.
  bool holds_nfc(std::string_view path) const;
  // Whether `folder` is the same folder as a vault's root, in either form.
  bool is_root(std::string_view folder) const;
  // The resolved form of the root reported as `root`, when it has one of its own.
  std::optional<std::string> resolved_form(std::string_view root) const;

 private:
  std::vector<protocol::FileManagerRoot> roots_;
  std::vector<std::string> resolved_;  // parallel to roots_
  std::vector<RootForm> forms_;        // each root's form, and then each resolved one's
  // The texts of forms_, so that a path is looked up by its own prefixes rather than
  // compared with every root: thousands of vaults cost a Badge no more than one.
  std::unordered_set<std::string_view> index_;
};

// Resolves roots through symbolic links on helper threads of its own, never on the
// caller's: on a file system that holds its lookups (a FUSE mount whose daemon is
// stuck, a hard NFS mount whose server went away) realpath sleeps in the kernel for
// good, and the worker must go on badging the other vaults and end when told.
// At most kRootResolvers helpers run; each ends once nothing is queued, and one
// that never comes back costs its thread and nothing else.
class RootResolver {
 public:
  RootResolver();
  // Called, on a helper thread, when a form is found after the wait for it ended;
  // once until the next forms(), however many are found meanwhile.
  void on_late(std::function<void()> late);
  // Parallel to `roots`: each one's form as resolve_root gives it, or empty while it
  // is not known. A root not asked before is queued for a helper, and waited for up
  // to `wait` (a root asked before never is: one that hangs costs that wait once).
  // The forms of roots no longer listed are forgotten.
  std::vector<std::string> forms(const std::vector<protocol::FileManagerRoot>& roots, std::chrono::milliseconds wait);

 private:
  struct State;
  // A helper's body: resolves queued roots until none is left.
  static void help(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;  // shared with the helpers, which may outlive this
};

// At most this many helper threads resolve roots at once.
inline constexpr std::size_t kRootResolvers = 4;
// How long installing roots waits for the forms of roots it has not seen before: a
// local folder resolves in microseconds; one that takes longer is used as listed
// until its form is found.
inline constexpr std::chrono::milliseconds kRootResolveWait{100};

// The roots last installed by apply_roots: Finder hands over resolved paths (/tmp is
// /private/tmp on macOS, and users link note folders), while the application reports
// the path it was given. Written only by the worker, by replacing the whole list;
// readers (the worker's badge filter, the menu) hold the lock only to share the
// current snapshot, and the worker not even that while the list stays the same.
class RootsList {
 public:
  // Installs `roots`, as RootsSnapshot takes them.
  void replace(std::vector<protocol::FileManagerRoot> roots, std::vector<std::string> resolved = {});
  // Installs `roots` with each one's form resolved through symbolic links, as far as
  // the resolver knows it within kRootResolveWait. The file system is asked (on a
  // helper thread) only for roots not listed before: a listed one keeps the form it
  // had, and one whose form is found later is reported through on_resolved_late.
  void install(const std::vector<protocol::FileManagerRoot>& roots);
  // `late` is called (on a helper thread) when a form comes in after its roots were
  // installed: installing them again then gives it.
  void on_resolved_late(std::function<void()> late) { resolver_.on_late(std::move(late)); }

  std::shared_ptr<const RootsSnapshot> snapshot() const;
  // Counts the replacements: a reader whose snapshot was taken at this count still
  // has the current one.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

  std::vector<protocol::FileManagerRoot> copy() const { return snapshot()->roots(); }
  bool holds(std::string_view path) const { return snapshot()->holds(path); }
  bool is_root(std::string_view folder) const { return snapshot()->is_root(folder); }
  std::optional<std::string> resolved_form(std::string_view root) const { return snapshot()->resolved_form(root); }

 private:
  RootResolver resolver_;  // the installing thread's
  mutable std::mutex mutex_;
  std::shared_ptr<const RootsSnapshot> current_ = std::make_shared<const RootsSnapshot>();
  std::atomic<std::uint64_t> version_{0};
};
using SharedRoots = std::shared_ptr<RootsList>;

// One running vault subscription: the root path it was started for, its task, when
// it was started, and whether its stream opened (set by the task, on the worker thread).
struct Subscription {
  std::string root;
  remote::TaskHandle task;
  std::chrono::steady_clock::time_point started{};
  std::shared_ptr<bool> opened = std::make_shared<bool>(false);
};

// The worker's subscriptions, keyed by vault instance identifier. Worker thread only.
using SubscriptionTable = std::map<std::string, Subscription>;

// The roots a roots query reported: its result's "vaults" in wire order, duplicates
// kept; empty when the query failed or its result does not decode.
std::vector<protocol::FileManagerRoot> roots_of(std::optional<boost::json::value> outcome);
// As roots_of, but nullopt when the query failed or its result does not decode, so
// that "no vault is open" can be told from "nothing is known".
std::optional<std::vector<protocol::FileManagerRoot>> known_roots_of(std::optional<boost::json::value> outcome);

// `root` resolved through symbolic links, "." and "..", when that gives another path;
// empty when it gives the same one or cannot be resolved (the folder is missing).
// Asks the file system, which may never answer: see RootResolver.
std::string resolve_root(const std::string& root);

// The roots fit for use, in order: empty and relative ones dropped, the others as
// checked_root gives them.
std::vector<protocol::FileManagerRoot> usable_roots(const std::vector<protocol::FileManagerRoot>& roots);

// At most this many event streams run at once. Each holds a connection and a
// descriptor for as long as its vault is open, in a process that is not the
// extension's own (Finder, a file manager), whose descriptor limit may be as low as
// 256; nobody keeps more vaults than this open in practice. Vaults past it have
// their known paths asked again at every roots refresh instead (see the worker).
inline constexpr std::size_t kMaxEventStreams = 64;
// Streams started together open this far apart: thousands of connects at once use up
// the loopback's ephemeral ports and stall the worker's thread.
inline constexpr std::chrono::milliseconds kStreamOpenSpacing{10};

// What every subscription the worker starts is given besides its vault.
struct StreamStart {
  std::string client_id;
  RequestSender sender;
  remote::CancelToken token;  // the worker's own: it ends every stream
  boost::asio::any_io_executor executor;
  std::shared_ptr<Host> host;  // logs each stream's opening and end; may be null
  // A vault whose stream did not open is tried again no sooner than this after it was
  // started, then twice as long after each refusal in a row, up to kMaxRetryPeriods
  // times as long: the worker's roots interval, so that roots replies coming often
  // (the hand-off file rewritten) do not bring the refusals along with them.
  std::chrono::milliseconds retry_after{30'000};
};
inline constexpr int kMaxRetryPeriods = 8;

// The worker's event streams: a subscription per followed vault, each started with
// what every one is given, all through the service that one session reached. Worker
// thread only.
class VaultStreams {
 public:
  explicit VaultStreams(StreamStart start) : start_(std::move(start)) {}

  const StreamStart& start() const { return start_; }
  const SubscriptionTable& table() const { return table_; }

  // Follows the vaults of `roots`:
  // 1. with a session reached through another port or token than the running streams
  //    were (the application moved, or another instance took over), all of them end;
  // 2. keeps only the subscriptions whose task is still running and whose vault is
  //    still listed with the same root path (byte for byte); aborts the others;
  // 3. with a session, starts a subscription for each listed vault that has none, in
  //    list order (the first of two roots with one identifier wins), with the
  //    session's transport and identifier and an empty resume position, until
  //    kMaxEventStreams run; each opens kStreamOpenSpacing after the one before.
  //    A vault whose last stream did not open waits out its retry delay (see
  //    StreamStart::retry_after) and then comes after the vaults not refused, so
  //    refused streams never hold the places under the cap. Without a session,
  //    starts none.
  //    The subscriptions of the vault instances in `changed` report a change as soon
  //    as their stream is open.
  // Returns how many listed vaults are left without a subscription. Runs inside the
  // worker's run time.
  std::size_t follow(const std::vector<protocol::FileManagerRoot>& roots, const std::optional<Session>& session,
                     const std::set<std::string>& changed = {});

  // Ends every stream.
  void clear() { table_.clear(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Refused {
    Clock::time_point retry_at;
    std::chrono::milliseconds delay;  // since the last start, which the stream did not survive
  };
  void note_ended(const std::string& vault, const Subscription& entry);
  void start_one(const protocol::FileManagerRoot& root, const Session& session, bool changed, std::size_t started);

  StreamStart start_;
  SubscriptionTable table_;
  std::map<std::string, Refused> refused_;                         // by vault instance identifier
  std::optional<std::pair<std::uint16_t, std::string>> endpoint_;  // port and token the streams use
};

// Installs the usable_roots of `roots` in `list`, then has `streams` follow them on `session` (see
// VaultStreams::follow). Returns how many listed vaults are left without a
// subscription. Runs on the worker thread, inside the worker's run time.
std::size_t apply_roots(RootsList& list, VaultStreams& streams, const std::optional<Session>& session,
                        const std::vector<protocol::FileManagerRoot>& roots, const std::set<std::string>& changed = {});

}  // namespace tarnwick::finder
