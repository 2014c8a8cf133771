#include "core/worker.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/identity.hpp"
#include "core/rules/badges.hpp"
#include "core/free_memory.hpp"
#include "core/handoff_watch.hpp"
#include "core/known_paths.hpp"
#include "core/linked_folders.hpp"
#include "core/session.hpp"
#include "core/thread_owner.hpp"
#include "core/vault_instances.hpp"
#include "core/rules/within.hpp"
#include "protocol/execution.hpp"
#include "remote/task.hpp"

namespace tarnwick::finder {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Roots = std::vector<protocol::FileManagerRoot>;
using TimePoint = Clock::time_point;

// How long after the hand-off file changed its roots are asked for: an application
// writing it in steps (a temporary file, then a rename) costs one refresh.
constexpr std::chrono::milliseconds kHandoffSettle{100};

// A deadline that is not set: waiting for it never ends by itself.
constexpr TimePoint kNever = TimePoint::max();

// The worker loop's timers. `wake` never expires: cancelling it ends the loop's wait
// (the token does, and the next deadline coming). `deadline` stays set to the next
// deadline across the loop's waits, and is set again only when that deadline moves:
// setting the earliest timer of the run time costs a system call, which a burst of
// requests would otherwise pay once each.
struct Alarm {
  explicit Alarm(const asio::any_io_executor& executor) : wake(executor, kNever), deadline(executor, kNever) {}

  // Makes `when` the next deadline, unless it is already.
  void arm(TimePoint when) {
    if (when == armed) return;
    armed = when;
    deadline.expires_at(when);  // ends keep_deadline's wait on the one before
  }

  asio::steady_timer wake;
  asio::steady_timer deadline;
  TimePoint armed = kNever;
};

// The tasks below hold the alarm, not the loop, so that a late wake-up after the loop
// is gone touches nothing that is freed.

// Wakes the worker's loop once the token is cancelled.
asio::awaitable<void> watch_token(remote::CancelToken token, std::shared_ptr<Alarm> alarm) {
  co_await token.wait();
  alarm->wake.cancel();
}

// Wakes the worker's loop whenever its armed deadline comes; until it is armed again
// (the loop does that before it waits), waits for nothing.
asio::awaitable<void> keep_deadline(std::shared_ptr<Alarm> alarm) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (state.cancelled() == asio::cancellation_type::none) {
    auto [error] = co_await alarm->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) continue;  // armed again, or the task aborted
    alarm->armed = kNever;
    alarm->deadline.expires_at(kNever);
    alarm->wake.cancel();
  }
}

// Looked up by string_view, so that a query's paths cost no copy.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

// How a query finishes once its outcome is known.
struct RootsQuery {};
struct BadgesQuery {
  PathBatch paths;                                          // as Finder asked them: the answer lands on these
  std::vector<std::pair<std::string, std::string>> also{};  // (path, the same item shown through a link)
};
struct FolderQuery {
  std::promise<bool> reply;
};
using QueryKind = std::variant<RootsQuery, BadgesQuery, FolderQuery>;

void answer_folder(std::promise<bool>& reply, QueryOutcome outcome) {
  bool vault = false;
  if (outcome) {
    auto decoded = protocol::decode_folder_result(std::move(*outcome));
    vault = decoded && decoded->vault;
  }
  try {
    reply.set_value(vault);  // an asker that gave up leaves the answer unread, which is fine
  } catch (const std::future_error&) {
  }
}

// The paths of a badges query, kept past the query for asking again.
std::vector<std::string> owed(const BadgesQuery& query) {
  return std::vector<std::string>(query.paths.begin(), query.paths.end());
}

// Hands a query's outcome to what its kind asks for: the roots to `take_roots`
// (found, and whether they are known), badges to Finder, a folder's answer to its asker.
template <class TakeRoots>
void finish_query(QueryKind& kind, QueryOutcome outcome, Host* host, TakeRoots take_roots) {
  if (std::holds_alternative<RootsQuery>(kind)) {
    auto roots = known_roots_of(std::move(outcome));
    const bool known = roots.has_value();
    take_roots(std::move(roots).value_or(Roots{}), known);
  } else if (auto* badges = std::get_if<BadgesQuery>(&kind)) {
    if (host != nullptr) apply_badges(*host, std::move(outcome), badges->paths.paths(), badges->also);
  } else {
    answer_folder(std::get<FolderQuery>(kind).reply, std::move(outcome));
  }
}

// A query run as its own task on a copy of the session. A failure is reported first,
// so that the worker drops the session before it sees the (empty) roots.
asio::awaitable<void> query_task(Session session, remote::CancelToken token, RequestSender sender,
                                 boost::json::value query_value, QueryKind kind, std::shared_ptr<Host> host,
                                 std::function<void(FaultPoint)> fault) {
  QueryOutcome outcome;
  std::string failure = "query: no result";
  try {
    if (fault) fault(FaultPoint::QueryTask);
    outcome = co_await query_on(session, token, std::move(query_value), &failure);
  } catch (...) {
    outcome.reset();  // whatever the call threw is its failure, as any other
    failure = "query: an exception";
  }
  if (!outcome) {
    (void)sender.try_send(Request::SessionFailed{session.session_id, std::move(failure)});
    if (auto* badges = std::get_if<BadgesQuery>(&kind)) (void)sender.try_send(Request::BadgesFailed{owed(*badges)});
  }
  finish_query(kind, std::move(outcome), host.get(), [&sender](Roots roots, bool known) {
    (void)sender.try_send(Request::Roots{std::move(roots), known});
  });
}

// Tells the worker whenever the hand-off file may have changed, for as long as its
// folder can be watched; without a watch the periodic roots refresh still holds.
asio::awaitable<void> follow_handoff(asio::any_io_executor executor, std::string path, RequestSender sender) {
  const auto watch = HandoffWatch::start(executor, path);
  if (!watch) co_return;
  while (co_await watch->changed()) (void)sender.try_send(Request::HandoffChanged{});
}

// Paths Finder asked about while no roots were known, in the order asked. Bounded:
// past kMaxWaitingPaths the oldest go (Finder asks again for what it shows once the
// folder is shown again; the newest are likeliest on screen).
class WaitingPaths {
 public:
  void add(std::string path) {
    if (!members_.insert(path).second) return;
    order_.push_back(std::move(path));
    if (order_.size() > kMaxWaitingPaths) {
      members_.erase(order_.front());
      order_.pop_front();
    }
  }

  template <class Predicate>
  void erase_if(Predicate predicate) {
    std::erase_if(order_, [&](const std::string& path) { return predicate(path) && members_.erase(path) > 0; });
  }

  std::deque<std::string> take() {
    members_.clear();
    return std::exchange(order_, {});
  }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> members_;
};

// A folder shown outside every vault, as it resolves through symbolic links: `form`
// empty when there is no link on the way, nullopt while it is being resolved, with
// the paths asked in it and the questions whether it is a vault kept meanwhile.
struct LinkedFolder {
  std::optional<std::string> form;
  std::vector<std::string> waiting;
  std::vector<std::promise<bool>> questions;
};

// The worker's whole state; lives in the worker coroutine's frame and is touched
// only on the worker thread.
class Worker {
 public:
  Worker(std::string handoff_path, WorkerStart& start, asio::any_io_executor executor)
      : handoff_path_(std::move(handoff_path)),
        roots_(start.roots),
        sender_(start.sender),
        receiver_(start.receiver),
        token_(start.token),
        host_(start.host),
        timing_(start.timing),
        fault_(start.fault),
        executor_(std::move(executor)),
        streams_(StreamStart{"finder-" + domain::uuid(), sender_, token_, executor_, host_, timing_.roots_interval}) {
    roots_->on_resolved_late([sender = sender_] { (void)sender.try_send(Request::RootsResolved{}); });
  }

  asio::awaitable<void> run() {
    next_tick_ = Clock::now();
    alarm_ = std::make_shared<Alarm>(executor_);
    auto watcher = remote::spawn_task(executor_, watch_token(token_, alarm_));
    auto keeper = remote::spawn_task(executor_, keep_deadline(alarm_));
    watch_handoff();
    int failed_in_a_row = 0;
    while (!token_.is_cancelled() && !closed_) {
      // One event whose handling throws (memory running out, say) is dropped and the
      // loop goes on. Failing pass after pass with nothing handled in between is no
      // longer one event's doing: the run time is rebuilt after a delay instead of
      // spinning here.
      try {
        co_await pass();
        failed_in_a_row = 0;
      } catch (...) {
        if (++failed_in_a_row >= kFailuresInARow) throw;
      }
    }
    // Dropping a task's handle aborts the task.
    watcher = remote::TaskHandle();
    keeper = remote::TaskHandle();
    handoff_watch_ = remote::TaskHandle();
    streams_.clear();
  }

 private:
  // Waits for the first of: the token, the roots interval's tick, a request, the
  // earliest refresh deadline and the flush deadline, and handles it. The three
  // deadlines share one timer set to the earliest of them; it and the token wake the
  // loop by cancelling the alarm's wake timer, so a pass races two waits and a
  // request (the usual winner) costs no thrown cancellation. Events that are due
  // together are handled one per pass: the tick, then refreshes, then the flush.
  asio::awaitable<void> pass() {
    owner_.check();
    // A request already queued is taken without waiting, so a burst of Finder's
    // requests costs no system call each; a few dozen in a row at most, so that the
    // other tasks of this thread get their turn. A deadline that came meanwhile waits
    // for the queue, as it would lose the race below to a queued request.
    bool nothing_queued = false;
    if (inbox_.empty() && taken_in_a_row_ < kTakenInARow) {
      if (auto queued = receiver_.try_receive()) {
        inbox_.push_back(std::move(*queued));
        ++taken_in_a_row_;
      } else {
        nothing_queued = true;
      }
    }
    // A request taken out of the channel by a receive that then lost the race is
    // handled before waiting again, so none is lost.
    if (inbox_.empty()) {
      taken_in_a_row_ = 0;
      at(FaultPoint::Wait);
      const TimePoint deadline = next_deadline();
      // Due with nothing queued: no wait can end otherwise.
      bool due = nothing_queued && deadline <= Clock::now();
      if (!due) {
        alarm_->arm(deadline);
        auto event = co_await (sleep() || receive_into_inbox());
        due = event.index() == 0;
      }
      if (due) {
        at(FaultPoint::Deadline);
        co_await on_deadline();
        co_return;
      }
    }
    if (inbox_.empty()) co_return;  // the channel closed
    Request request = std::move(inbox_.front());
    inbox_.pop_front();
    at(FaultPoint::Request);
    co_await handle(std::move(request));
  }

  // Follows the hand-off file's folder, when it can be watched, unless already.
  void watch_handoff() {
    if (!handoff_watch_.is_finished()) return;
    handoff_watch_ = remote::spawn_task(executor_, follow_handoff(executor_, handoff_path_, sender_));
  }

  void at(FaultPoint point) const {
    if (fault_) fault_(point);
  }

  asio::awaitable<void> receive_into_inbox() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    try {
      inbox_.push_back(co_await receiver_.receive());
    } catch (...) {
      // Losing the race cancels the receive; only a failure of its own means that
      // no request can arrive any more.
      if (state.cancelled() == asio::cancellation_type::none) closed_ = true;
    }
  }

  // Ends when the wake timer is cancelled (losing the race, the deadline, or the
  // token); never throws, so a request winning the race costs no exception here.
  asio::awaitable<void> sleep() {
    if (token_.is_cancelled()) co_return;  // the watcher may have run before this wait began
    co_await alarm_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  TimePoint earliest_refresh() const {
    TimePoint earliest = kNever;
    for (const auto& [root, when] : refresh_) earliest = std::min(earliest, when);
    return earliest;
  }

  TimePoint next_deadline() const { return std::min({next_tick_, earliest_refresh(), flush_.value_or(kNever)}); }

  asio::awaitable<void> on_deadline() {
    if (token_.is_cancelled()) co_return;
    const TimePoint now = Clock::now();
    if (next_tick_ <= now) {
      next_tick_ += timing_.roots_interval;  // a late tick is delivered late, the next one stays due
      // The folder may have appeared, or been replaced: a watch that ended is had
      // again, and what the file says now is compared with the session, since no
      // watch saw the file change meanwhile.
      watch_handoff();
      check_handoff();
      co_await run_roots_query();
    } else if (earliest_refresh() <= now) {
      refresh();
    } else if (flush_ && *flush_ <= now) {
      co_await flush();
    }
  }

  asio::awaitable<void> handle(Request request) {
    auto& value = request.value;
    if (auto* badge = std::get_if<Request::Badge>(&value)) {
      on_badge(std::move(badge->path));
    } else if (auto* end = std::get_if<Request::EndObserving>(&value)) {
      on_end_observing(end->path);
    } else if (auto* folder = std::get_if<Request::Folder>(&value)) {
      // A path that is not UTF-8 would make the whole request unreadable to the
      // service, and cost the session: no vault holds it, so there is no question.
      if (!is_utf8(folder->path)) {
        answer_folder(folder->reply, std::nullopt);
        co_return;
      }
      co_await ask_folder(std::move(folder->path), std::move(folder->reply));
    } else if (auto* changed = std::get_if<Request::VaultChanged>(&value)) {
      if (!changed->opened.empty()) instances_.paid(changed->root, changed->opened);
      refresh_.try_emplace(std::move(changed->root), Clock::now() + timing_.refresh_delay);  // not moved
    } else if (auto* failed = std::get_if<Request::SessionFailed>(&value)) {
      if (session_ && session_->session_id == failed->session_id) lose_session(failed->failure);
    } else if (auto* roots = std::get_if<Request::Roots>(&value)) {
      install_roots(roots->roots, roots->known);
    } else if (auto* resolved = std::get_if<Request::FolderResolved>(&value)) {
      co_await on_folder_resolved(*resolved);
    } else if (auto* failed_badges = std::get_if<Request::BadgesFailed>(&value)) {
      ask_again(failed_badges->paths);
    } else if (std::holds_alternative<Request::RootsResolved>(value)) {
      roots_->install(this->roots().roots());  // listed as they are; only forms change
    } else if (std::holds_alternative<Request::HandoffChanged>(value)) {
      // Changes close together make one refresh, which reads the file once it settled.
      check_handoff();
      next_tick_ = std::min(next_tick_, Clock::now() + kHandoffSettle);
    }
  }

  // Drops the session when the hand-off file names another service now: the next
  // query reads the file again. A file that cannot be read or used (gone, or caught
  // half-written) says nothing of any service: the session stays until a call on it
  // fails.
  void check_handoff() {
    if (session_ && compare_handoff(handoff_path_, *session_) == HandoffNews::Other) {
      lose_session("the hand-off file names another service");
    }
  }

  void lose_session(std::string_view why) {
    session_.reset();
    note(LogArea::Session, LogLevel::Default, {shown("session lost: " + std::string(why))});
  }

  void note(LogArea area, LogLevel level, const LogMessage& message) const {
    if (host_) host_->log(area, level, message);
  }

  // Installs roots from a roots query; `known` is false when the query failed. Vaults
  // that owe Finder a refresh (VaultInstances) have their streams report a change as
  // soon as they open. Paths asked while no roots were known are handled now, as if
  // just asked.
  void install_roots(const Roots& roots, bool known) {
    const std::set<std::string> changed = known ? instances_.note(roots) : std::set<std::string>{};
    note(LogArea::Roots, known ? LogLevel::Info : LogLevel::Default,
         {shown(known ? std::to_string(roots.size()) + " vault roots"
                      : "the vault roots are unknown: the query failed")});
    const std::shared_ptr<const RootsSnapshot> before = roots_->snapshot();
    const std::size_t listed_before = before->roots().size();
    const std::size_t unfollowed = apply_roots(*roots_, streams_, session_, roots, changed);
    follow_listing(*before);
    if (this->roots().roots().size() * 2 < listed_before && listed_before > kManyRoots) give_back_free_memory();
    if (known && session_ && unfollowed > 0) refresh_unfollowed();
    roots_known_ = known;
    if (known) {
      for (auto& path : waiting_.take()) on_badge(std::move(path));
    }
  }

  // Compares the roots now installed with `before`. A vault that left the list (closed,
  // or the application is gone: a failed roots query lists none) has the badges of its
  // items cleared, as no vault holds them any more; they stay known, so that the vault
  // coming back, in this run or another, asks them again.
  void follow_listing(const RootsSnapshot& before) {
    if (known_.size() == 0) return;
    const RootsSnapshot& now = roots();
    const RootsSnapshot added = roots_not_in(now, before);
    const RootsSnapshot gone = roots_not_in(before, now);
    if (!added.roots().empty()) {
      known_.ask_again_if([&](std::string_view path, bool nfc) { return holds(added, path, nfc); });
      if (known_.has_due()) flush_within(timing_.flush_delay);
    }
    if (gone.roots().empty() || !host_) return;
    BadgeBatch cleared;
    known_.for_each([&](std::string_view path, bool nfc) {
      // A path also in a vault still listed (nested vaults) keeps its badge.
      if (!holds(gone, path, nfc) || holds(now, path, nfc)) return;
      cleared.emplace_back(std::string(path), std::string());
      if (const auto found = aliases_.find(path); found != aliases_.end()) {
        for (const auto& shown : found->second) cleared.emplace_back(shown, std::string());
      }
    });
    if (!cleared.empty()) set_badges(*host_, std::move(cleared));
  }

  static bool holds(const RootsSnapshot& roots, std::string_view path, bool nfc) {
    return nfc ? roots.holds_nfc(path) : roots.holds(path);
  }

  // The roots of `of`, with their forms, that `other` does not list.
  static RootsSnapshot roots_not_in(const RootsSnapshot& of, const RootsSnapshot& other) {
    std::unordered_set<std::string_view> listed;
    listed.reserve(other.roots().size());
    for (const auto& root : other.roots()) listed.insert(root.root);
    Roots out;
    std::vector<std::string> resolved;
    for (std::size_t i = 0; i < of.roots().size(); ++i) {
      if (listed.contains(of.roots()[i].root)) continue;
      out.push_back(of.roots()[i]);
      resolved.push_back(i < of.resolved().size() ? of.resolved()[i] : std::string());
    }
    return RootsSnapshot(std::move(out), std::move(resolved));
  }

  // Vaults past the cap on event streams have no stream to tell of changes: their
  // known paths are asked again at every roots refresh instead.
  void refresh_unfollowed() {
    std::vector<RootForm> followed;
    for (const auto& [vault, subscription] : streams_.table()) {
      followed.emplace_back(subscription.root);
      if (const auto resolved = roots().resolved_form(subscription.root)) followed.emplace_back(*resolved);
    }
    known_.ask_again_if([&](std::string_view path, bool nfc) {
      const std::string text = nfc ? std::string() : to_nfc(path);
      const std::string_view form = nfc ? path : std::string_view(text);
      return std::none_of(followed.begin(), followed.end(), [&](const RootForm& root) { return root.holds_nfc(form); });
    });
    if (known_.has_due()) flush_within(timing_.flush_delay);
  }

  void on_badge(std::string path) {
    // Not UTF-8: no vault the service reports holds it, and in a query it would spoil
    // the batch and the session. As if outside every vault.
    if (!is_utf8(path)) return;
    // Normalised here once: the roots are, and the path is kept with what it gave.
    std::string nfc_text;
    const bool ascii = is_ascii(path);
    if (!ascii) nfc_text = to_nfc(path);
    if (!roots().holds_nfc(ascii ? std::string_view(path) : std::string_view(nfc_text))) {
      // Until roots are known nothing can be said of it: kept for when they are.
      if (!roots_known_) {
        waiting_.add(std::move(path));
      } else {
        through_link(std::move(path));
      }
      return;
    }
    known_.ask(path, ascii || nfc_text == path);
    flush_within(timing_.flush_delay);
  }

  // A path outside every vault may be inside one through a symbolic link in its
  // folder's path: its folder is resolved once (off this thread), and then the item is
  // asked at its real path, the answer landing on both.
  void through_link(std::string path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    LinkedFolder& linked = linked_folder(path.substr(0, slash));
    if (!linked.form) {
      if (linked.waiting.size() < kMaxWaitingPerFolder) linked.waiting.push_back(std::move(path));
      return;
    }
    if (linked.form->empty()) return;  // no link on the way: outside every vault
    std::string real = *linked.form + path.substr(slash);
    if (!is_utf8(real) || !roots().holds(real)) return;
    auto& shown = aliases_[real];
    if (std::find(shown.begin(), shown.end(), path) == shown.end() && shown.size() < kMaxWaitingPerFolder) {
      shown.push_back(std::move(path));
    }
    on_badge(std::move(real));
  }

  // The entry of `folder`; a new one is being resolved. Past kMaxLinkedFolders the
  // resolved ones are dropped (resolved again when asked again).
  LinkedFolder& linked_folder(const std::string& folder) {
    if (const auto found = linked_.find(folder); found != linked_.end()) return found->second;
    if (linked_.size() >= kMaxLinkedFolders)
      std::erase_if(linked_, [](const auto& entry) { return entry.second.form; });
    folders_.resolve(folder);
    return linked_[folder];
  }

  asio::awaitable<void> on_folder_resolved(Request::FolderResolved& resolved) {
    LinkedFolder& linked = linked_folder(resolved.folder);
    linked.form = std::move(resolved.form);
    // Taken out first: what they do may drop entries, this one among them.
    auto waiting = std::exchange(linked.waiting, {});
    auto questions = std::exchange(linked.questions, {});
    for (auto& path : waiting) through_link(std::move(path));
    for (auto& reply : questions) co_await ask_folder(resolved.folder, std::move(reply));
  }

  // Whether `folder` is a vault, asked of the service. One outside every vault may be
  // one through a symbolic link: it is asked at its real path, once that is known.
  asio::awaitable<void> ask_folder(std::string folder, std::promise<bool> reply) {
    if (!roots().holds(folder)) {
      LinkedFolder& linked = linked_folder(folder);
      if (!linked.form) {
        if (linked.questions.size() < kMaxWaitingPerFolder) linked.questions.push_back(std::move(reply));
        co_return;  // dropped past the bound: the menu takes no answer as no
      }
      if (!linked.form->empty() && is_utf8(*linked.form)) folder = *linked.form;
    }
    QueryKind kind{FolderQuery{std::move(reply)}};
    auto query_value = protocol::folder_query(folder);
    co_await run_query(std::move(query_value), std::move(kind));
  }

  // The roots as last installed; the shared list's lock is taken only when they changed.
  const RootsSnapshot& roots() {
    const std::uint64_t version = roots_->version();
    if (!roots_seen_ || version != roots_version_) {
      roots_version_ = version;  // read before the snapshot: a later change is seen next time
      roots_seen_ = roots_->snapshot();
    }
    return *roots_seen_;
  }

  // The next flush comes within `delay`: sooner if it is set sooner already, never
  // later (a retry's distant deadline must not hold back what is asked meanwhile).
  void flush_within(std::chrono::milliseconds delay) {
    const TimePoint when = Clock::now() + delay;
    if (!flush_ || *flush_ > when) flush_ = when;
  }

  // Paths a failed query asked are due again, unless forgotten since (their folder is
  // no longer shown). Without a session they are tried again after a delay that
  // doubles up to the roots interval: a service that stopped answering is asked again
  // soon after it came back, one that is down is not asked at every flush.
  void ask_again(const std::vector<std::string>& paths) {
    const std::unordered_set<std::string_view> owed(paths.begin(), paths.end());
    known_.ask_again_if([&](std::string_view path, bool) { return owed.contains(path); });
    if (!known_.has_due()) return;
    if (session_) {
      flush_within(timing_.flush_delay);
      return;
    }
    flush_within(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, std::max(timing_.roots_interval, kFirstRetry));
  }

  // A new session may be another run of the application, or the same one after it
  // stopped answering: what it said before says nothing of now, so every path still
  // shown is asked again, a query's worth per flush. `answered`: the paths of the
  // query that made the session, whose answer is on its way.
  void ask_all_again(std::span<const std::string_view> answered) {
    const std::unordered_set<std::string_view> skip(answered.begin(), answered.end());
    const RootsSnapshot& listed = roots();
    known_.ask_again_if(
        [&](std::string_view path, bool nfc) { return !skip.contains(path) && holds(listed, path, nfc); });
    if (known_.has_due()) flush_within(timing_.flush_delay);
  }

  void on_end_observing(const std::string& directory) {
    known_.forget_children_of(directory);
    // Shown through a link: its items were asked at their real paths.
    if (const auto linked = linked_.find(directory); linked != linked_.end()) {
      if (linked->second.form && !linked->second.form->empty()) {
        const std::string real = canonical_path(*linked->second.form);
        known_.forget_children_of(real);
        std::erase_if(aliases_, [&](const auto& entry) { return shown_in(real, entry.first); });
      }
      linked_.erase(linked);
    }
    const std::string dir = canonical_path(directory);
    waiting_.erase_if([&](const std::string& path) { return shown_in(dir, path); });
  }

  void refresh() {
    const TimePoint now = Clock::now();
    for (auto it = refresh_.begin(); it != refresh_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // Finder may have asked under the root's resolved form.
      const RootForm root(it->first);
      const auto resolved = roots().resolved_form(it->first);
      known_.ask_again_within(root, resolved ? std::optional<RootForm>(*resolved) : std::nullopt);
      it = refresh_.erase(it);
    }
    if (known_.has_due() && !flush_) flush_ = now + timing_.flush_delay;
  }

  asio::awaitable<void> flush() {
    PathBatch paths = known_.take_due(timing_.max_paths_per_query);
    flush_.reset();
    if (known_.has_due()) flush_ = Clock::now() + timing_.flush_delay;
    auto query_value = protocol::badges_query(paths.paths());  // also with no path at all
    std::vector<std::pair<std::string, std::string>> also;
    if (!aliases_.empty()) {
      for (const std::string_view path : paths) {
        const auto found = aliases_.find(path);
        if (found == aliases_.end()) continue;
        for (const auto& shown : found->second) also.emplace_back(path, shown);
      }
    }
    QueryKind kind{BadgesQuery{std::move(paths), std::move(also)}};
    co_await run_query(std::move(query_value), std::move(kind));
  }

  asio::awaitable<void> run_roots_query() {
    auto query_value = protocol::roots_query();
    QueryKind kind{RootsQuery{}};
    co_await run_query(std::move(query_value), std::move(kind));
  }

  // With a session: a task on a copy of it, and the loop goes on at once. Without:
  // inline, which may establish the session; nothing else is handled meanwhile.
  //
  // Callers pass named objects, never temporaries built in the co_await expression:
  // GCC 12 destroys such temporaries of a by-value coroutine parameter wrongly
  // (a Folder's promise came out broken before the query ran).
  asio::awaitable<void> run_query(boost::json::value query_value, QueryKind kind) {
    if (session_) {
      asio::co_spawn(executor_,
                     query_task(*session_, token_, sender_, std::move(query_value), std::move(kind), host_, fault_),
                     [](const std::exception_ptr&) {});
      co_return;
    }
    QueryOutcome outcome;
    std::string failure = "an exception";
    try {
      at(FaultPoint::InlineQuery);
      outcome = co_await query(session_, handoff_path_, streams_.start().client_id, token_, std::move(query_value),
                               timing_.call_timeout, &failure);
    } catch (...) {
      // Whatever the call threw is its failure, as any other: nothing, and no session.
      outcome.reset();
      session_.reset();
    }
    auto* badges = std::get_if<BadgesQuery>(&kind);
    if (session_) {
      note(LogArea::Session, LogLevel::Default, {shown("session established: "), hidden(session_->session_id)});
      failure_logged_.clear();
      if (session_->handoff_readable_by_others && !exposure_logged_) {
        note(LogArea::Session, LogLevel::Error,
             {shown("the hand-off file is readable by other users, and so is its token: it should be mode 0600")});
      }
      exposure_logged_ = session_->handoff_readable_by_others;
      retry_delay_ = kFirstRetry;
      ask_all_again(badges != nullptr ? badges->paths.paths() : std::span<const std::string_view>());
    } else if (failure != failure_logged_) {  // once per cause, not at every retry
      note(LogArea::Session, LogLevel::Error, {shown("no session: " + failure)});
      failure_logged_ = std::move(failure);
    }
    if (!outcome && badges != nullptr) ask_again(owed(*badges));
    finish_query(kind, std::move(outcome), host_.get(),
                 [this](const Roots& roots, bool known) { install_roots(roots, known); });
  }

  const std::string handoff_path_;
  const SharedRoots roots_;
  const RequestSender sender_;
  RequestReceiver& receiver_;  // the thread's: it outlives a rebuilt run time
  const remote::CancelToken token_;
  const std::shared_ptr<Host> host_;
  const Timing timing_;
  const std::function<void(FaultPoint)> fault_;
  const asio::any_io_executor executor_;

  ThreadOwner owner_;     // every member below is the worker thread's alone
  VaultStreams streams_;  // every followed vault's event stream, and what each is started with
  std::optional<Session> session_;
  std::string failure_logged_;                       // why there is no session, as last logged
  bool exposure_logged_ = false;                     // the file others can read has been logged
  KnownPaths known_;                                 // asked about inside a vault; some due in the next query
  std::shared_ptr<const RootsSnapshot> roots_seen_;  // roots_ as of roots_version_
  std::uint64_t roots_version_ = 0;
  WaitingPaths waiting_;                                  // asked while no roots were known
  std::unordered_map<std::string, LinkedFolder> linked_;  // folders shown outside every vault, as shown
  // A real path asked for items shown through links -> those items' paths.
  std::unordered_map<std::string, std::vector<std::string>, PathHash, std::equal_to<>> aliases_;
  FolderResolver folders_{[sender = sender_](std::string folder, std::string form) {
    (void)sender.try_send(Request::FolderResolved{std::move(folder), std::move(form)});
  }};
  static constexpr std::size_t kMaxLinkedFolders = 4'096;
  static constexpr std::chrono::milliseconds kFirstRetry{1'000};  // owed paths, no session: the first retry
  std::chrono::milliseconds retry_delay_ = kFirstRetry;
  static constexpr std::size_t kMaxWaitingPerFolder = 1'024;
  bool roots_known_ = false;  // the last roots query succeeded
  VaultInstances instances_;  // reported at each root, and whose items are owed a refresh
  TimePoint next_tick_{};
  std::optional<TimePoint> flush_;
  std::map<std::string, TimePoint> refresh_;  // vault root -> when its known paths are queued again
  std::deque<Request> inbox_;
  bool closed_ = false;
  static constexpr int kTakenInARow = 64;
  static constexpr std::size_t kManyRoots = 1'000;  // a list this long that shrinks gives its memory back
  static constexpr int kFailuresInARow = 16;
  int taken_in_a_row_ = 0;
  std::shared_ptr<Alarm> alarm_;
  remote::TaskHandle handoff_watch_;  // finished: no watch (yet)
};

std::optional<std::string> home_directory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The re-entrant form: several workers may look their user up at the same time.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string join_home(const std::string& home, const std::string& value) {
  if (value.starts_with('/')) return value;
  if (home.ends_with('/')) return home + value;
  return home + "/" + value;
}

asio::awaitable<void> worker(std::string handoff_path, WorkerStart& start) {
  Worker state(std::move(handoff_path), start, co_await asio::this_coro::executor);
  co_await state.run();
}

namespace {

// One run time with one worker loop on it. True when the loop ended as it should
// (the token, or the channel closed); false when the run time failed.
bool run_once(const std::string& path, WorkerStart& start) {
  try {
    asio::io_context context(1);
    bool completed = false;
    if (start.fault) asio::post(context, [&start] { start.fault(FaultPoint::RunTime); });
    asio::co_spawn(context, worker(path, start), [&](const std::exception_ptr& failure) {
      completed = !failure;
      context.stop();
    });
    context.run();
    // Tasks still on the run time are dropped with it, closing their connections.
    return completed;
  } catch (...) {
    return false;
  }
}

// Waits `delay`, or less when the token fires first; false when it fired.
bool wait_unless_cancelled(const remote::CancelToken& token, std::chrono::milliseconds delay) {
  try {
    asio::io_context context(1);
    bool fired = false;
    asio::co_spawn(context, remote::first_of(Clock::now() + delay, token, token),
                   [&fired](const std::exception_ptr&, remote::BoundedWait ended) {
                     fired = ended != remote::BoundedWait::Deadline;
                   });
    context.run();
    return !fired;
  } catch (...) {
    std::this_thread::sleep_for(delay);  // not even a timer could be had: wait blindly
    return !token.is_cancelled();
  }
}

}  // namespace

void run_worker_thread(WorkerStart start) {
  // Without a value there is nothing to read, which initialisation has logged already.
  if (!start.handoff_value) return;
  // Only a relative path needs the home directory: a process whose uid has no entry
  // in the password database (a fresh container, some sandboxes) still starts with
  // an absolute one.
  std::string path = *start.handoff_value;
  if (!path.starts_with('/')) {
    const auto home = home_directory();
    if (!home) {
      if (start.host) {
        start.host->log(LogArea::Worker, LogLevel::Error,
                        {shown("the worker does not start: uid " + std::to_string(::getuid()) +
                               " has no home directory in the password database, and the hand-off path is "
                               "relative to it")});
      }
      return;
    }
    path = join_home(*home, path);
  }
  auto delay = start.timing.restart_delay;
  while (!start.token.is_cancelled()) {
    const auto began = Clock::now();
    if (run_once(path, start)) return;
    if (Clock::now() - began >= start.timing.restart_delay_max) delay = start.timing.restart_delay;
    if (start.host) {
      start.host->log(LogArea::Worker, LogLevel::Error,
                      {shown("the worker's run time failed; it restarts in " + std::to_string(delay.count()) + " ms")});
    }
    if (!wait_unless_cancelled(start.token, delay)) return;
    delay = std::min(delay * 2, start.timing.restart_delay_max);
  }
}

}  // namespace tarnwick::finder
