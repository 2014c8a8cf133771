#pragma once
// The recording host: macOS played by a program, for tests and finder-sim.
//
// Every call the extension makes on its host is recorded, in the order made, as a
// JSON object whose first key is "call" (the platform operation) followed by its
// arguments, for example
//   {"call":"setDirectoryURLs","paths":["/"]}
//   {"call":"setBadgeImage","identifier":"conflict","symbol":"exclamationmark.triangle.fill",
//    "palette":["whiteColor","systemOrangeColor"],"pointSize":24,"weight":"regular","label":"Conflict"}
//   {"call":"setBadgeIdentifier","identifier":"unsaved","path":"/v/a.md"}
//   {"call":"openURL","url":"tarnwick://open-file?path=/v/a.md"}
// The other records: objectForInfoDictionaryKey {key}, localizedStringForKey {key,
// value}, imageWithSystemSymbolName {name}, imageWithSymbolConfiguration {symbol,
// palette, pointSize, weight}, selectedItemURLs, dispatchMain (work queued for the
// main queue; what it does is recorded when it runs), registerClass {name,
// superclass, members, ivars, registered, and the failure when not registered:
// nameTaken or noSuperclass}, alloc {class}, superInit {class},
// superDealloc {class}, extensionMain {arguments}, fatal {message}, log {area, level,
// message, private}: the message as the system shows it, "<private>" for each private
// slot (core/rules/log_shape.hpp), and the private pieces apart.
//
// The test or tool plays Finder and the system: it sets the information dictionary,
// the localisation table, the symbols the system lacks and Finder's selection;
// creates objects of a registered class, sends them messages by selector and releases
// them; and runs the main queue. Every member is safe to call from any thread.
//
// Classes are registered in one registry for the whole process, as in the Objective-C
// runtime: a second class of a name that is taken is refused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "hosts/plain/plain_class.hpp"
#include "core/rules/host.hpp"

namespace tarnwick::finder::recording {

class RecordingHost final : public Host, public std::enable_shared_from_this<RecordingHost> {
 public:
  enum class MainQueue {
    OnDemand,  // work waits for drain(), which runs it on the caller's thread
    Thread,    // the host's own thread runs it as it arrives
  };

  // Owned by shared_ptr: objects hand their host to the threads they start.
  static std::shared_ptr<RecordingHost> create(MainQueue main_queue = MainQueue::OnDemand);
  ~RecordingHost() override;
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  // --- Playing the system ---
  // The information dictionary; a value that is not a string reads as no string.
  void set_info_dictionary(boost::json::object info);
  // Translations by key; a key not in the table yields the default.
  void set_localizations(std::map<std::string, std::string> table);
  // System symbol images the system does not have.
  void set_missing_symbols(std::set<std::string> names);
  // System symbol images that a configuration cannot be applied to.
  void set_unconfigurable_symbols(std::set<std::string> names);
  // Finder's selection; nullopt is nil.
  void set_selection(std::optional<std::vector<FileItem>> items);
  // Makes the superclass's init return nil from now on.
  void set_superclass_init_fails(bool fails);
  // What extension_main does after it is recorded; by default it returns 0 at once.
  void set_extension_main(std::function<int(int argc, char** argv)> body);
  // Called with each record as it is made, in record order, with the record lock
  // held: it must not call back into the host.
  void set_listener(std::function<void(const boost::json::object& call)> listener);
  // Whether records are kept for calls() and wait_for_calls() (they are by default).
  // A long run that only streams them through the listener turns this off, so that
  // its memory does not grow with every call.
  void set_keep_record(bool keep);

  // --- The record ---
  std::vector<boost::json::object> calls() const;
  std::vector<boost::json::object> calls_named(std::string_view call) const;
  void clear_calls();
  // Waits until `done` holds for the record; false when `timeout` passes first.
  bool wait_for_calls(const std::function<bool(const std::vector<boost::json::object>&)>& done,
                      std::chrono::milliseconds timeout) const;

  // --- The main queue ---
  // OnDemand: runs queued work, including work queued meanwhile, until none is left;
  // returns how many were run. Thread: runs nothing, returns 0.
  std::size_t drain();

  // --- Objects ---
  using ObjectId = std::uint64_t;
  // alloc and init of the registered class `class_name`; nullopt when there is no
  // such class or its init returned nil.
  std::optional<ObjectId> create_object(std::string_view class_name);
  // Sends `selector` with `argument`; nullopt when the object or the selector is
  // unknown. The message is delivered on the calling thread, as Finder does.
  std::optional<MessageResult> send(ObjectId object, std::string_view selector, const MessageArgument& argument = {});
  // The last release: the class's dealloc. False for an unknown object.
  // An object that is never released keeps its worker thread, and so this host, alive.
  bool release(ObjectId object);

  // --- Host ---
  std::optional<std::string> info_string(const std::string& key) override;
  std::string localized_string(const std::string& key, const std::string& default_value) override;
  void set_directory_urls(const std::vector<std::string>& paths) override;
  void set_badge_image(const Image& image, const std::string& label, const std::string& identifier) override;
  void set_badge_identifier(const std::string& identifier, const std::string& path) override;
  std::optional<std::vector<FileItem>> selected_items() override;
  Image system_symbol_image(const std::string& name) override;
  Image configure_symbol_image(const Image& image, const SymbolConfiguration& configuration) override;
  void open_url(const std::string& url) override;
  void dispatch_main(std::function<void()> work) override;
  // The superclass must be one of the system's (NSObject, FIFinderSync) or a class
  // registered before.
  Registration register_class(const ClassDescription& description) override;
  int extension_main(int argc, char** argv) override;
  void log(LogArea area, LogLevel level, const LogMessage& message) override;
  // Records the message, writes it to stderr and aborts: the process stops.
  [[noreturn]] void fatal(const std::string& message) override;

 private:
  class Object;
  explicit RecordingHost(MainQueue main_queue);
  void record(boost::json::object call);
  void run_main_queue_thread();

  // What the system looks like.
  mutable std::mutex settings_mutex_;
  boost::json::object info_;
  std::map<std::string, std::string> localizations_;
  std::set<std::string> missing_symbols_;
  std::set<std::string> unconfigurable_symbols_;
  std::optional<std::vector<FileItem>> selection_;
  bool superclass_init_fails_ = false;
  std::function<int(int, char**)> extension_main_;

  // The record.
  mutable std::mutex record_mutex_;
  mutable std::condition_variable recorded_;
  std::vector<boost::json::object> calls_;
  std::function<void(const boost::json::object&)> listener_;
  bool keep_record_ = true;

  // The main queue.
  const MainQueue main_queue_mode_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> main_queue_;
  bool stopping_ = false;
  std::thread main_thread_;

  // Live objects.
  std::mutex objects_mutex_;
  std::map<ObjectId, std::shared_ptr<Object>> objects_;
  ObjectId last_object_id_ = 0;
};

// The class registered under `name` in this process, or null.
std::shared_ptr<const ClassDescription> registered_class(std::string_view name);

}  // namespace tarnwick::finder::recording
