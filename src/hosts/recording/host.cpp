/*
 * Plays the platform inside the process: a host operation turns its arguments into a JSON record,
 * and any answer it gives comes from settings the test or tool supplied beforehand. Settings,
 * record, main queue and live objects have a mutex each, and the methods take one at a time.
 * Method bodies, queued work and the extension's main body run with none of them held, so they can
 * call back into the host. The listener and the predicate of a wait are different: they run under
 * the record lock.
 */
#include "hosts/recording/host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/rules/log_shape.hpp"

namespace tarnwick::finder::recording {
namespace json = boost::json;

namespace {

// --- Images: what the record shows of an image is where it came from ---

struct RecordedImage {
  std::string symbol;
  std::optional<SymbolConfiguration> configuration;
};

// The cast is unchecked, so a non-null handle must come from system_symbol_image or
// configure_symbol_image of this host type. A null handle gives null.
const RecordedImage* recorded(const Image& image) { return static_cast<const RecordedImage*>(image.get()); }

// A point size as the record shows it: 24, not 2.4E1.
json::value number(double value) {
  // The finite test comes first to keep NaN and infinities away from the cast. The bound lies just
  // below 2^53, up to which a double holds whole numbers exactly, so the cast neither overflows
  // nor loses digits: 24.0 becomes 24, while 24.5 stays a double.
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

json::array strings(const std::vector<std::string>& values) {
  json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

void add_configuration(json::object& call, const SymbolConfiguration& configuration) {
  call["palette"] = strings(configuration.palette);
  call["pointSize"] = number(configuration.point_size);
  call["weight"] = configuration.weight;
}

json::object describe(const ClassDescription& description, bool registered) {
  // Methods and protocols share one array so that the record shows the order in which the
  // description mixes them.
  json::array members;
  for (const auto& member : description.members) {
    if (const auto* m = std::get_if<MethodDescription>(&member)) {
      members.push_back(json::object{{"method", m->selector}, {"types", m->types}});
    } else {
      members.push_back(json::object{{"protocol", std::get<ProtocolDescription>(member).name}});
    }
  }
  json::array ivars;
  for (const auto& ivar : description.ivars) {
    ivars.push_back(
        json::object{{"name", ivar.name}, {"size", ivar.size}, {"alignment", ivar.alignment}, {"types", ivar.types}});
  }
  json::object call;
  call["call"] = "registerClass";
  call["name"] = description.name;
  call["superclass"] = description.superclass;
  call["members"] = std::move(members);
  call["ivars"] = std::move(ivars);
  call["registered"] = registered;
  return call;
}

// A JSON object keeps insertion order, so starting every record here is what makes "call" its
// first key.
json::object make_call(std::string_view name) {
  json::object call;
  call["call"] = name;
  return call;
}

}  // namespace

std::shared_ptr<const ClassDescription> registered_class(std::string_view name) { return registered_plain_class(name); }

// An allocated object whose superclass's init and dealloc are recorded.
class RecordingHost::Object final : public PlainObject {
 public:
  // The object refers to its host without owning it: the host's table owns the object, and an
  // owning pointer back would form a cycle that keeps both alive. The host must therefore outlive
  // it.
  Object(RecordingHost& host, std::shared_ptr<const ClassDescription> description)
      : PlainObject(std::move(description)), host_(host) {}

  bool super_init() override {
    json::object call = make_call("superInit");
    call["class"] = description().superclass;
    // Recorded before the settings lock is taken, so the attempt shows up even when init is set to
    // fail.
    host_.record(std::move(call));
    std::lock_guard lock(host_.settings_mutex_);
    return !host_.superclass_init_fails_;
  }

  void super_dealloc() override {
    json::object call = make_call("superDealloc");
    call["class"] = description().superclass;
    host_.record(std::move(call));
  }

 private:
  RecordingHost& host_;
};

std::shared_ptr<RecordingHost> RecordingHost::create(MainQueue main_queue) {
  // The thread gets a raw pointer, not a shared one: a shared pointer would keep the host alive,
  // and the destructor that tells the thread to stop would never run.
  std::shared_ptr<RecordingHost> host(new RecordingHost(main_queue));
  if (main_queue == MainQueue::Thread)
    host->main_thread_ = std::thread([raw = host.get()] { raw->run_main_queue_thread(); });
  return host;
}

RecordingHost::RecordingHost(MainQueue main_queue) : main_queue_mode_(main_queue) {}

RecordingHost::~RecordingHost() {
  {
    // The flag changes under the queue's mutex so that the thread cannot miss it between testing
    // its wait condition and going to sleep.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (main_thread_.joinable()) {
    // The last owner may be work running on the main queue itself.
    if (main_thread_.get_id() == std::this_thread::get_id()) {
      main_thread_.detach();
    } else {
      // The thread leaves only once the queue is empty, so work still queued runs before the join
      // returns, while the members the thread uses still exist.
      main_thread_.join();
    }
  }
}

// --- Playing the system ---

void RecordingHost::set_info_dictionary(json::object info) {
  std::lock_guard lock(settings_mutex_);
  info_ = std::move(info);
}

void RecordingHost::set_localizations(std::map<std::string, std::string> table) {
  std::lock_guard lock(settings_mutex_);
  localizations_ = std::move(table);
}

void RecordingHost::set_missing_symbols(std::set<std::string> names) {
  std::lock_guard lock(settings_mutex_);
  missing_symbols_ = std::move(names);
}

void RecordingHost::set_unconfigurable_symbols(std::set<std::string> names) {
  std::lock_guard lock(settings_mutex_);
  unconfigurable_symbols_ = std::move(names);
}

void RecordingHost::set_selection(std::optional<std::vector<FileItem>> items) {
  std::lock_guard lock(settings_mutex_);
  selection_ = std::move(items);
}

void RecordingHost::set_superclass_init_fails(bool fails) {
  std::lock_guard lock(settings_mutex_);
  superclass_init_fails_ = fails;
}

void RecordingHost::set_extension_main(std::function<int(int, char**)> body) {
  std::lock_guard lock(settings_mutex_);
  extension_main_ = std::move(body);
}

void RecordingHost::set_listener(std::function<void(const json::object&)> listener) {
  // Since the listener runs under this same lock, no call to the previous one is still in progress
  // once the lock is held.
  std::lock_guard lock(record_mutex_);
  listener_ = std::move(listener);
}

void RecordingHost::set_keep_record(bool keep) {
  // Turning this off stops new records from being kept but leaves those already there;
  // clear_calls() drops them.
  std::lock_guard lock(record_mutex_);
  keep_record_ = keep;
}

// --- The record ---

void RecordingHost::record(json::object call) {
  {
    std::lock_guard lock(record_mutex_);
    // The listener goes first because the next line moves the record away. One lock covers both
    // steps, so the listener sees records in the same order as calls_.
    if (listener_) listener_(call);
    if (keep_record_) calls_.push_back(std::move(call));
  }
  recorded_.notify_all();
}

std::vector<json::object> RecordingHost::calls() const {
  std::lock_guard lock(record_mutex_);
  return calls_;
}

std::vector<json::object> RecordingHost::calls_named(std::string_view name) const {
  std::lock_guard lock(record_mutex_);
  std::vector<json::object> out;
  for (const auto& call : calls_) {
    const auto* it = call.if_contains("call");
    if (it != nullptr && it->is_string() && it->get_string() == name) out.push_back(call);
  }
  return out;
}

void RecordingHost::clear_calls() {
  std::lock_guard lock(record_mutex_);
  calls_.clear();
}

bool RecordingHost::wait_for_calls(const std::function<bool(const std::vector<json::object>&)>& done,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(record_mutex_);
  // The predicate is tested once before any waiting, so a condition that already holds returns at
  // once, and again when the timeout passes. It runs with the record lock held and must look only
  // at the vector it is given: calling calls() from it would lock the same mutex twice.
  return recorded_.wait_for(lock, timeout, [&] { return done(calls_); });
}

// --- The main queue ---

std::size_t RecordingHost::drain() {
  // In Thread mode the host's own thread takes the work, and draining here as well would run it on
  // two threads.
  if (main_queue_mode_ != MainQueue::OnDemand) return 0;
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_mutex_);
      if (main_queue_.empty()) return ran;
      // Work is taken out under the lock but run after it is released, so it can queue more
      // through dispatch_main. If two are queued and the first adds a third, the loop runs all
      // three and returns 3.
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    work();
    ++ran;
  }
}

void RecordingHost::run_main_queue_thread() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue_mutex_);
      // Stopping ends the wait but not the loop: with two pieces of work left, the wait returns at
      // once for each, both run, and only the next pass finds the queue empty and returns.
      queue_changed_.wait(lock, [&] { return stopping_ || !main_queue_.empty(); });
      if (main_queue_.empty()) return;  // stopping, and nothing left
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    work();
  }
}

void RecordingHost::dispatch_main(std::function<void()> work) {
  // Recorded before the work is queued, because in Thread mode it could start at once and its own
  // records would then come ahead of this one.
  record(make_call("dispatchMain"));
  {
    std::lock_guard lock(queue_mutex_);
    main_queue_.push_back(std::move(work));
  }
  queue_changed_.notify_all();
}

// --- Objects ---

std::optional<RecordingHost::ObjectId> RecordingHost::create_object(std::string_view class_name) {
  auto description = registered_class(class_name);
  if (!description) return std::nullopt;
  json::object call = make_call("alloc");
  call["class"] = class_name;
  record(std::move(call));

  auto object = std::make_shared<Object>(*this, description);
  // A class that describes no init is stored as it is, and no superInit is recorded for it.
  // Otherwise the body must return the bool true; false, or a result of another kind, counts as
  // nil and uses up no id.
  if (const MethodDescription* init = description->method("init")) {
    const MessageResult result = init->body(shared_from_this(), *object, {});
    const bool* initialised = std::get_if<bool>(&result);
    if (initialised == nullptr || !*initialised) return std::nullopt;
  }
  // Taken only after init has run, so that init can use the host freely.
  std::lock_guard lock(objects_mutex_);
  // Ids start at 1 and are not reused, so an id kept after its release finds nothing instead of a
  // newer object.
  const ObjectId id = ++last_object_id_;
  objects_.emplace(id, std::move(object));
  return id;
}

std::optional<MessageResult> RecordingHost::send(ObjectId id, std::string_view selector,
                                                 const MessageArgument& argument) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(objects_mutex_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) return std::nullopt;
    // This copy keeps the object's storage valid until the body returns, even if another thread
    // releases the id meanwhile.
    object = it->second;
  }
  const MethodDescription* method = object->description().method(selector);
  if (method == nullptr) return std::nullopt;
  // Delivered without any lock held: a menu may wait for the worker meanwhile.
  return method->body(shared_from_this(), *object, argument);
}

bool RecordingHost::release(ObjectId id) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(objects_mutex_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) return false;
    // The entry leaves the table before dealloc runs, so of two releases of one id only the first
    // finds it and dealloc runs once. The local pointer keeps the instance variables usable until
    // the body is done.
    object = std::move(it->second);
    objects_.erase(it);
  }
  if (const MethodDescription* dealloc = object->description().method("dealloc")) {
    (void)dealloc->body(shared_from_this(), *object, {});
  }
  return true;
}

// --- Host ---

std::optional<std::string> RecordingHost::info_string(const std::string& key) {
  json::object call = make_call("objectForInfoDictionaryKey");
  call["key"] = key;
  record(std::move(call));
  std::lock_guard lock(settings_mutex_);
  const json::value* value = info_.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string RecordingHost::localized_string(const std::string& key, const std::string& default_value) {
  json::object call = make_call("localizedStringForKey");
  // The record holds the key and the default but not the translation that is returned.
  call["key"] = key;
  call["value"] = default_value;
  record(std::move(call));
  std::lock_guard lock(settings_mutex_);
  const auto it = localizations_.find(key);
  return it == localizations_.end() ? default_value : it->second;
}

void RecordingHost::set_directory_urls(const std::vector<std::string>& paths) {
  json::object call = make_call("setDirectoryURLs");
  call["paths"] = strings(paths);
  record(std::move(call));
}

void RecordingHost::set_badge_image(const Image& image, const std::string& label, const std::string& identifier) {
  json::object call = make_call("setBadgeImage");
  call["identifier"] = identifier;
  // A configured image adds its three keys between symbol and label, an unconfigured one adds
  // none, and a null handle is recorded with a null symbol.
  if (const RecordedImage* recorded_image = recorded(image)) {
    call["symbol"] = recorded_image->symbol;
    if (recorded_image->configuration) add_configuration(call, *recorded_image->configuration);
  } else {
    call["symbol"] = nullptr;
  }
  call["label"] = label;
  record(std::move(call));
}

void RecordingHost::set_badge_identifier(const std::string& identifier, const std::string& path) {
  json::object call = make_call("setBadgeIdentifier");
  call["identifier"] = identifier;
  call["path"] = path;
  record(std::move(call));
}

std::optional<std::vector<FileItem>> RecordingHost::selected_items() {
  record(make_call("selectedItemURLs"));
  std::lock_guard lock(settings_mutex_);
  // Returns a copy, in which nullopt (nil) stays distinct from an empty selection.
  return selection_;
}

Image RecordingHost::system_symbol_image(const std::string& name) {
  json::object call = make_call("imageWithSystemSymbolName");
  call["name"] = name;
  record(std::move(call));
  std::lock_guard lock(settings_mutex_);
  if (missing_symbols_.contains(name)) return nullptr;
  // The empty configuration marks the image as plain until configure_symbol_image makes a
  // configured one from it.
  return std::make_shared<const RecordedImage>(RecordedImage{name, std::nullopt});
}

Image RecordingHost::configure_symbol_image(const Image& image, const SymbolConfiguration& configuration) {
  const RecordedImage* source = recorded(image);
  json::object call = make_call("imageWithSymbolConfiguration");
  if (source != nullptr) {
    call["symbol"] = source->symbol;
  } else {
    call["symbol"] = nullptr;
  }
  add_configuration(call, configuration);
  record(std::move(call));
  // A null image is still recorded, with a null symbol and the configuration asked for, before
  // null is returned.
  if (source == nullptr) return nullptr;
  std::lock_guard lock(settings_mutex_);
  if (unconfigurable_symbols_.contains(source->symbol)) return nullptr;
  // The source is left unchanged, and the new image takes only its symbol: configuring twice keeps
  // the second configuration alone and merges nothing.
  return std::make_shared<const RecordedImage>(RecordedImage{source->symbol, configuration});
}

void RecordingHost::open_url(const std::string& url) {
  json::object call = make_call("openURL");
  call["url"] = url;
  record(std::move(call));
}

Registration RecordingHost::register_class(const ClassDescription& description) {
  // The record comes after the attempt because it carries the outcome. The registry is shared by
  // the whole process, so a name can be taken by a class that another host registered.
  const Registration result = register_plain_class(description, {"NSObject", "FIFinderSync"});
  json::object call = describe(description, result == Registration::Registered);
  if (result == Registration::NameTaken) call["failure"] = "nameTaken";
  if (result == Registration::NoSuperclass) call["failure"] = "noSuperclass";
  record(std::move(call));
  return result;
}

int RecordingHost::extension_main(int argc, char** argv) {
  json::array arguments;
  // Stops at the first null entry even when argc is larger, since a null pointer cannot be made
  // into a JSON string.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  json::object call = make_call("extensionMain");
  call["arguments"] = std::move(arguments);
  record(std::move(call));
  std::function<int(int, char**)> body;
  {
    std::lock_guard lock(settings_mutex_);
    // The body is copied out so that it runs without the settings lock, and may change settings or
    // make host calls that read them.
    body = extension_main_;
  }
  return body ? body(argc, argv) : 0;
}

void RecordingHost::log(LogArea area, LogLevel level, const LogMessage& message) {
  // Private pieces are kept in message order: a private part "/v/a.md" appears here, while the
  // message shows "<private>" in its place.
  json::array hidden_parts;
  for (const LogPart& part : message) {
    if (part.is_private) hidden_parts.emplace_back(part.text);
  }
  json::object call = make_call("log");
  call["area"] = log_area_name(area);
  call["level"] = log_level_name(level);
  call["message"] = redacted(log_shape(message));
  call["private"] = std::move(hidden_parts);
  record(std::move(call));
}

void RecordingHost::fatal(const std::string& message) {
  json::object call = make_call("fatal");
  call["message"] = message;
  // Recorded first, so that a listener still receives the message before the process stops.
  record(std::move(call));
  // The platform's fatal error says why on the way out; so does this one.
  std::fprintf(stderr, "fatal error: %s\n", message.c_str());
  // abort() need not flush open streams, so the text is pushed out before it.
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarnwick::finder::recording
