/*
 * Sets up a Finder Sync extension object, starts its background worker and passes Finder's
 * callbacks on to it. Finder::init builds the roots list, request channel and cancel token, stores
 * one set of handles in the object's instance variables and moves another to a detached thread.
 * Callbacks then go through Finder::of, which finds the stored state, and queue requests for the
 * worker or call the menu functions. Finder::dealloc destroys that state, which cancels the token.
 * Configuration and the count of running workers are process-wide, behind one mutex, so the
 * configuration has to be set before init copies it.
 */
#include "core/finder.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/rules/badges.hpp"
#include "core/menu.hpp"

namespace tarnwick::finder {
namespace {

// Thirteen characters, within the fifteen that Linux allows for a thread name.
constexpr char kWorkerThreadName[] = "finder-server";
constexpr char kHandoffKey[] = "TWHandoffPath";
constexpr char kBadgeLabelKeyPrefix[] = "chrome:fileManager.badge.";

struct BadgeSpec {
  std::string_view identifier;
  std::string_view symbol;
  std::string_view default_label;
};
// Registered in this order.
constexpr std::array<BadgeSpec, 2> kBadges{{
    {kConflictBadge, "exclamationmark.triangle.fill", "Conflict"},
    {kUnsavedBadge, "pencil.circle.fill", "Unsaved changes"},
}};

// Any identifier other than the conflict badge gets blue, so a new badge needs a case here to have
// its own colour.
std::string accent_colour(std::string_view identifier) {
  return identifier == kConflictBadge ? "systemOrangeColor" : "systemBlueColor";
}

// --- Process-wide configuration and the worker thread count ---

struct Process {
  // Guards both `config` and `live_workers`; `workers_changed` is waited on with this mutex.
  std::mutex mutex;
  ExtensionConfig config;
  std::size_t live_workers = 0;
  std::condition_variable workers_changed;
};

Process& process() {
  static Process* const instance = new Process();  // never destroyed: detached workers may outlive main
  return *instance;
}

void worker_started() {
  std::lock_guard lock(process().mutex);
  ++process().live_workers;
}

void worker_ended() {
  {
    // The inner scope releases the mutex before the notification, so a woken waiter does not block
    // on it at once.
    std::lock_guard lock(process().mutex);
    --process().live_workers;
  }
  process().workers_changed.notify_all();
}

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

// Starts the detached "finder-server" thread. A thread that cannot be started is
// ignored: `start` dies here with its receiver, so every later send fails quietly.
void start_worker_thread(std::function<void(WorkerStart)> body, WorkerStart start) {
  // Counted before the thread exists, so a wait that begins right after this call cannot miss a
  // worker that has not run yet.
  worker_started();
  try {
    std::thread thread([body = std::move(body), start = std::move(start)]() mutable {
      name_this_thread(kWorkerThreadName);
      try {
        // An empty `body` throws std::bad_function_call here, which the handler below swallows, so
        // that worker simply ends.
        body(std::move(start));
      } catch (...) {  // a failing worker ends its own thread, never the process
      }
      worker_ended();
    });
    thread.detach();
  } catch (const std::system_error&) {
    // The lambda never ran, so the count taken above is given back here.
    worker_ended();
  }
}

// The flag is read first: until init has set it, the storage is raw memory and must not be used as
// an Ivars.
Ivars* initialised_ivars(Instance& self) {
  auto* flag = static_cast<unsigned char*>(self.ivar(kDropFlagName));
  if (flag == nullptr || *flag == 0) return nullptr;
  return static_cast<Ivars*>(self.ivar(kIvarsName));
}

}  // namespace

// Cancels before letting go of anything, then moves each member into a short-lived local, which
// fixes the release order as roots, sender, token whatever order the members are declared in.
Ivars::~Ivars() {
  token.cancel();
  { const SharedRoots released = std::move(roots); }
  { const RequestSender released = std::move(sender); }
  { const remote::CancelToken released = std::move(token); }
}

void set_extension_config(ExtensionConfig config) {
  std::lock_guard lock(process().mutex);
  process().config = std::move(config);
}

// Returns a copy, so init can move `worker_body` out of it and leave the shared configuration
// intact for the next object.
ExtensionConfig extension_config() {
  std::lock_guard lock(process().mutex);
  return process().config;
}

std::size_t live_worker_threads() {
  std::lock_guard lock(process().mutex);
  return process().live_workers;
}

// True as soon as at most `count` workers remain, at once if that already holds; false if the
// timeout passes first. With a count of 0 it waits until every worker body has returned, though a
// thread may still be winding down.
bool wait_for_worker_threads(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(process().mutex);
  return process().workers_changed.wait_for(lock, timeout, [&] { return process().live_workers <= count; });
}

std::string text(Host& host, const std::string& key, const std::string& default_value) {
  return host.localized_string(key, default_value);
}

bool Finder::init(const std::shared_ptr<Host>& host, Instance& self) {
  // 1. The state this object shares with its worker.
  auto roots = std::make_shared<RootsList>();
  auto [sender, receiver] = RequestChannel::make();
  remote::CancelToken token;

  // 2. Keep it in the object before anything can fail, so dealloc finds it.
  void* storage = self.ivar(kIvarsName);
  auto* drop_flag = static_cast<unsigned char*>(self.ivar(kDropFlagName));
  if (storage == nullptr || drop_flag == nullptr) host->fatal("TarnWickFinderSync lacks its instance variables");
  ::new (storage) Ivars{roots, sender, token};
  *drop_flag = 1;

  // 3.
  if (!self.super_init()) host->fatal("FIFinderSync init returned nil");

  // 4.
  std::optional<std::string> handoff_value = host->info_string(kHandoffKey);
  // Built now because `handoff_value` is moved to the worker in step 5, while the message is
  // logged only at the end.
  const LogMessage started =
      handoff_value ? LogMessage{shown("initialised; the worker reads the hand-off file "), hidden(*handoff_value)}
                    : LogMessage{shown("initialised without TWHandoffPath: the worker has nothing to read")};

  // 5. The worker owns everything that talks to the main application.
  ExtensionConfig config = extension_config();
  // The object keeps the copies made in step 2, so these locals can be moved; the receiver goes to
  // the worker alone.
  start_worker_thread(std::move(config.worker_body), WorkerStart{
                                                         .handoff_value = std::move(handoff_value),
                                                         .roots = std::move(roots),
                                                         .sender = std::move(sender),
                                                         .receiver = std::move(receiver),
                                                         .token = std::move(token),
                                                         .host = host,
                                                         .timing = config.timing,
                                                         .fault = {},
                                                     });

  // 6. The whole file system: the vault roots decide which items matter.
  host->set_directory_urls({"/"});

  // 7.
  for (const BadgeSpec& badge : kBadges) {
    const Image symbol = host->system_symbol_image(std::string(badge.symbol));
    if (!symbol) continue;  // a system without the symbol shows no such badge
    const SymbolConfiguration configuration{
        .palette = {"whiteColor", accent_colour(badge.identifier)},
        .point_size = 24.0,
        .weight = "regular",
    };
    // If the colours cannot be applied, the plain symbol is registered instead, so the badge still
    // appears.
    Image image = host->configure_symbol_image(symbol, configuration);
    if (!image) image = symbol;
    const std::string identifier(badge.identifier);
    host->set_badge_image(image, text(*host, kBadgeLabelKeyPrefix + identifier, std::string(badge.default_label)),
                          identifier);
  }
  host->log(LogArea::Init, LogLevel::Default, started);
  return true;
}

// The state goes before super_dealloc, while the object's storage still exists. An object whose
// init never stored it skips straight to super_dealloc.
void Finder::dealloc(Instance& self) {
  if (Ivars* ivars = initialised_ivars(self)) {
    std::destroy_at(ivars);  // cancels the token: the worker's loop ends
    *static_cast<unsigned char*>(self.ivar(kDropFlagName)) = 0;
  }
  self.super_dealloc();
}

// Empty before init has stored the state and again once dealloc has cleared the flag.
std::optional<Finder> Finder::of(std::shared_ptr<Host> host, Instance& self) {
  Ivars* ivars = initialised_ivars(self);
  if (ivars == nullptr) return std::nullopt;
  return Finder(std::move(host), *ivars);
}

void Finder::request_badge(const FileItem& url) const {
  // The badge arrives later, from the worker; a worker that is gone drops it.
  if (url.path) (void)ivars_->sender.try_send(Request::Badge{*url.path});
}

// Items without a path are skipped, and a failed send is ignored as for badges.
void Finder::end_observing(const FileItem& url) const {
  if (url.path) (void)ivars_->sender.try_send(Request::EndObserving{*url.path});
}

// The finder:: qualifier is needed: a bare `menu` would name this member instead of the free
// function.
std::optional<Menu> Finder::menu(MenuKind kind) const {
  return finder::menu(*host_, *ivars_->roots, ivars_->sender, kind);
}

void Finder::open_markdown() const { finder::open_markdown(*host_); }

void Finder::open_folder() const { finder::open_folder(*host_); }

}  // namespace tarnwick::finder
