#pragma once
// The principal class's behaviour: what one Finder Sync object does with the calls
// Finder makes on it. The class itself is described in principal.hpp; its method
// bodies come here.
//
// Everything here runs on the thread Finder calls on and never waits on the network:
// work for the main application becomes a Request for the object's worker thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/badges.hpp"
#include "core/rules/host.hpp"
#include "core/request.hpp"
#include "core/roots.hpp"
#include "core/worker.hpp"
#include "remote/cancel.hpp"

namespace tarnwick::finder {

// One object's state, kept in its "ivars" instance variable.
struct Ivars {
  SharedRoots roots;          // the worker holds the other handle
  RequestSender sender;       // how Finder's calls reach the worker
  remote::CancelToken token;  // a copy of the worker's: cancelling it stops the worker

  // Cancels the token first, so the worker starts to wind down, then releases the
  // fields in their order.
  ~Ivars();
};

// Process-wide settings of the extension, read by every `init`. The defaults are the
// product's; tests and finder-sim change them to run the worker's cadence faster or
// to put a scripted worker in its place.
struct ExtensionConfig {
  Timing timing;
  // Runs on the "finder-server" thread, which ends when it returns.
  std::function<void(WorkerStart)> worker_body = run_worker_thread;
};
void set_extension_config(ExtensionConfig config);
ExtensionConfig extension_config();

// How many worker threads, of every object in the process, are running: counted
// from just before a thread starts until its body has returned and released what it
// was given.
std::size_t live_worker_threads();
// Waits until at most `count` worker threads run; false when `timeout` passes first.
bool wait_for_worker_threads(std::size_t count, std::chrono::milliseconds timeout);

// A localised string of the extension bundle: the translation of `key`, or
// `default_value` when there is none.
std::string text(Host& host, const std::string& key, const std::string& default_value);

// The two instance variables of the principal class.
inline constexpr std::string_view kIvarsName = "ivars";         // an Ivars, once initialised
inline constexpr std::string_view kDropFlagName = "drop_flag";  // one byte: 1 while "ivars" holds one

// An initialised principal class object, seen from one call.
class Finder {
 public:
  // `init` on a freshly allocated object, in order: create the roots list, the
  // request channel and the token; store the Ivars and mark them; the superclass's
  // init (nil is fatal); read TWHandoffPath; start the worker thread; observe "/";
  // register the badges. Returns true (the object).
  static bool init(const std::shared_ptr<Host>& host, Instance& self);
  // Releases the instance state if it was initialised, then the superclass's dealloc.
  static void dealloc(Instance& self);
  // The object behind `self`, or nullopt when it has not been initialised.
  static std::optional<Finder> of(std::shared_ptr<Host> host, Instance& self);

  // Finder wants the badge of `url`: forwarded to the worker, which sets it later.
  void request_badge(const FileItem& url) const;
  // Finder stopped showing the contents of the directory `url`.
  void end_observing(const FileItem& url) const;

  // The context menu (see menu.hpp).
  std::optional<Menu> menu(MenuKind kind) const;
  void open_markdown() const;
  void open_folder() const;

  // The vault roots the worker last installed: a host that must know which of its
  // questions will be answered looks here.
  const RootsList& roots() const { return *ivars_->roots; }

 private:
  Finder(std::shared_ptr<Host> host, Ivars& ivars) : host_(std::move(host)), ivars_(&ivars) {}

  std::shared_ptr<Host> host_;
  Ivars* ivars_;
};

}  // namespace tarnwick::finder
