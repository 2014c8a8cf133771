#include "finder/macos/runtime.hpp"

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

#include "finder/macos/convert.h"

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

// The receiving object as the method bodies see it.
class ObjcInstance final : public Instance {
 public:
  ObjcInstance(const RegisteredClass& registered, id self) : class_(registered), self_(self) {}

  void* ivar(std::string_view name) override {
    const auto it = class_.ivar_offsets.find(name);
    if (it == class_.ivar_offsets.end()) return nullptr;
    return static_cast<std::byte*>((__bridge void*)self_) + it->second;
  }

  // FIFinderSync's init returns its receiver, so the object that init returns is the
  // one whose instance variables the body has filled.
  bool super_init() override {
    objc_super to_super{self_, class_.superclass};
    using SendInit = id (*)(objc_super*, SEL);
    return reinterpret_cast<SendInit>(objc_msgSendSuper)(&to_super, @selector(init)) != nil;
  }

  void super_dealloc() override {
    objc_super to_super{self_, class_.superclass};
    using SendDealloc = void (*)(objc_super*, SEL);
    reinterpret_cast<SendDealloc>(objc_msgSendSuper)(&to_super, @selector(dealloc));
  }

 private:
  const RegisteredClass& class_;
  id self_;
};

// Calls the body of the method `command` of the object's class.
MessageResult deliver(id self, SEL command, const MessageArgument& argument) {
  const RegisteredClass& registered = registered_class_of(self);
  const MethodDescription* method = registered.description.method(sel_getName(command));
  if (method == nullptr) std::abort();  // every selector given an IMP here is described
  ObjcInstance instance(registered, self);
  return method->body(registered.host, instance, argument);
}

// --- One IMP per method shape. Memory is managed by hand: init hands back the
// reference it was given, menuForMenuKind: returns an autoreleased menu. ---

void dealloc_imp(id self, SEL command) { (void)deliver(self, command, {}); }

id init_imp(id self, SEL command) {
  const MessageResult result = deliver(self, command, {});
  const bool* initialised = std::get_if<bool>(&result);
  return initialised != nullptr && *initialised ? self : nil;
}

void action_imp(id self, SEL command, id /*sender*/) { (void)deliver(self, command, {}); }

id menu_imp(id self, SEL command, FIMenuKind kind) {
  const MessageResult result = deliver(self, command, static_cast<MenuKind>(kind));
  const auto* menu = std::get_if<std::optional<Menu>>(&result);
  return menu != nullptr && menu->has_value() ? ns_menu(**menu, self) : nil;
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

bool register_class(const ClassDescription& description, std::shared_ptr<Host> host) {
  const Class superclass = objc_lookUpClass(description.superclass.c_str());
  if (superclass == Nil) return false;

  // Held until the class is in the registry, so that no message reaches an IMP first.
  std::lock_guard lock(registry().mutex);
  const Class cls = objc_allocateClassPair(superclass, description.name.c_str(), 0);
  if (cls == Nil) return false;  // the name is taken
  if (!add_members(cls, description)) {
    objc_disposeClassPair(cls);
    return false;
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
  return true;
}

}  // namespace tarnwick::finder::macos
