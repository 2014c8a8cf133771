#include "hosts/macos/runtime.hpp"

#import <FinderSync/FinderSync.h>
#import <objc/message.h>
#import <objc/runtime.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hosts/macos/convert.h"

namespace tarnwick::finder::macos {
namespace {

// What the IMPs need to know of a class registered here. Kept for the life of the
// process, as the runtime keeps the class.
struct RegisteredClass {
  ClassDescription description;
  Class superclass = Nil;
  std::map<std::string, std::ptrdiff_t, std::less<>> ivar_offsets;  // from the object's start
  std::shared_ptr<Host> host;
};

struct Registry {
  std::mutex mutex;
  std::map<Class, std::unique_ptr<const RegisteredClass>> classes;
};

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: objects may outlive main
  return *instance;
}

// The class registered here that `self` is an instance of. Its own class may be a
// subclass the system derived from ours (key-value observing does), so the search
// walks up the superclasses.
const RegisteredClass& registered_class_of(id self) {
  std::lock_guard lock(registry().mutex);
  for (Class cls = object_getClass(self); cls != Nil; cls = class_getSuperclass(cls)) {
    const auto it = registry().classes.find(cls);
    if (it != registry().classes.end()) return *it->second;
  }
  std::abort();  // these IMPs are only ever installed in classes registered here
}

// Sends `selector` to the superclass's implementation. Apple's runtime has
// objc_msgSendSuper; the GNU runtime, which runs these sources in the Linux tests,
// looks the implementation up with objc_msg_lookup_super instead.
template <typename Result, typename... Arguments>
Result send_super(id self, Class superclass, SEL selector, Arguments... arguments) {
  objc_super to_super{self, superclass};
#if defined(__GNU_LIBOBJC__)
  const IMP imp = objc_msg_lookup_super(&to_super, selector);
  return reinterpret_cast<Result (*)(id, SEL, Arguments...)>(imp)(self, selector, arguments...);
#else
  return reinterpret_cast<Result (*)(objc_super*, SEL, Arguments...)>(objc_msgSendSuper)(&to_super, selector,
                                                                                         arguments...);
#endif
}

// The receiving object as the method bodies see it.
class ObjcInstance final : public Instance {
 public:
  ObjcInstance(const RegisteredClass& registered, id self) : class_(registered), self_(self) {}

  void* ivar(std::string_view name) override {
    const auto it = class_.ivar_offsets.find(name);
    if (it == class_.ivar_offsets.end()) return nullptr;
    return static_cast<std::byte*>((__bridge void*)self_) + it->second;
  }

  bool super_init() override {
    super_init_sent_ = true;
    super_init_result_ = send_super<id>(self_, class_.superclass, @selector(init));
    return super_init_result_ != nil;
  }

  void super_dealloc() override { send_super<void>(self_, class_.superclass, @selector(dealloc)); }

  // What init hands back: the object the superclass's init returned, as in
  // `self = [super init]`, or the receiver when the body sent no init to super.
  id initialised() const { return super_init_sent_ ? super_init_result_ : self_; }
  // An init that returns nil has released its receiver; a superclass init that
  // returned nil has done so already.
  bool super_released() const { return super_init_sent_ && super_init_result_ == nil; }

 private:
  const RegisteredClass& class_;
  id self_;
  bool super_init_sent_ = false;
  id super_init_result_ = nil;
};

// Calls the body of the method `command` of the object's class.
MessageResult deliver(ObjcInstance& instance, const RegisteredClass& registered, SEL command,
                      const MessageArgument& argument) {
  const MethodDescription* method = registered.description.method(sel_getName(command));
  if (method == nullptr) std::abort();  // every selector given an IMP here is described
  return method->body(registered.host, instance, argument);
}

MessageResult deliver(id self, SEL command, const MessageArgument& argument) {
  const RegisteredClass& registered = registered_class_of(self);
  ObjcInstance instance(registered, self);
  return deliver(instance, registered, command, argument);
}

// --- One IMP per method shape. Memory is managed by hand: init hands back what the
// superclass's init returned (or releases its receiver and returns nil),
// menuForMenuKind: returns an autoreleased menu. ---

void dealloc_imp(id self, SEL command) { (void)deliver(self, command, {}); }

id init_imp(id self, SEL command) {
  const RegisteredClass& registered = registered_class_of(self);
  ObjcInstance instance(registered, self);
  const MessageResult result = deliver(instance, registered, command, {});
  const bool* initialised = std::get_if<bool>(&result);
  if (initialised != nullptr && *initialised) return instance.initialised();
  if (!instance.super_released()) [instance.initialised() release];
  return nil;
}

void action_imp(id self, SEL command, id /*sender*/) { (void)deliver(self, command, {}); }

id menu_imp(id self, SEL command, FIMenuKind kind) {
  const MessageResult result = deliver(self, command, static_cast<MenuKind>(kind));
  const auto* menu = std::get_if<std::optional<Menu>>(&result);
  return menu != nullptr && menu->has_value() ? ns_menu(**menu) : nil;
}

void url_imp(id self, SEL command, NSURL* url) { (void)deliver(self, command, file_item(url)); }

IMP imp_of(MethodShape shape) {
  switch (shape) {
    case MethodShape::Dealloc: return reinterpret_cast<IMP>(dealloc_imp);
    case MethodShape::Init: return reinterpret_cast<IMP>(init_imp);
    case MethodShape::Action: return reinterpret_cast<IMP>(action_imp);
    case MethodShape::MenuForKind: return reinterpret_cast<IMP>(menu_imp);
    case MethodShape::UrlCallback: return reinterpret_cast<IMP>(url_imp);
  }
  return nullptr;
}

// Adds the members and instance variables of `description` to the unregistered `cls`.
bool add_members(Class cls, const ClassDescription& description) {
  for (const ClassDescription::Member& member : description.members) {
    if (const auto* method = std::get_if<MethodDescription>(&member)) {
      const IMP imp = imp_of(method->shape);
      if (imp == nullptr ||
          !class_addMethod(cls, sel_registerName(method->selector.c_str()), imp, method->types.c_str())) {
        return false;
      }
    } else if (Protocol* protocol = objc_getProtocol(std::get<ProtocolDescription>(member).name.c_str())) {
      // A protocol the runtime does not know is left out: conformance is only declared,
      // and the superclass already adopts the protocols that Finder checks.
      class_addProtocol(cls, protocol);
    }
  }
  for (const IvarDescription& ivar : description.ivars) {
    const auto log2_alignment = static_cast<std::uint8_t>(std::countr_zero(ivar.alignment));
    if (!class_addIvar(cls, ivar.name.c_str(), ivar.size, log2_alignment, ivar.types.c_str())) return false;
  }
  return true;
}

}  // namespace

Registration register_class(const ClassDescription& description, std::shared_ptr<Host> host) {
  const Class superclass = objc_lookUpClass(description.superclass.c_str());
  if (superclass == Nil) return Registration::NoSuperclass;

  // Held until the class is in the registry, so that no message reaches an IMP first.
  std::lock_guard lock(registry().mutex);
  const Class cls = objc_allocateClassPair(superclass, description.name.c_str(), 0);
  if (cls == Nil) return Registration::NameTaken;
  if (!add_members(cls, description)) {
    objc_disposeClassPair(cls);
    return Registration::Refused;
  }
  objc_registerClassPair(cls);

  auto registered = std::make_unique<RegisteredClass>();
  registered->description = description;
  registered->superclass = superclass;
  for (const IvarDescription& ivar : description.ivars) {
    registered->ivar_offsets.emplace(ivar.name, ivar_getOffset(class_getInstanceVariable(cls, ivar.name.c_str())));
  }
  registered->host = std::move(host);
  registry().classes.emplace(cls, std::move(registered));
  return Registration::Registered;
}

}  // namespace tarnwick::finder::macos
