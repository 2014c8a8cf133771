/*
 * Keeps a process-wide table of class descriptions and builds zero-filled objects from them. A
 * class must come after its superclass, because registration looks the superclass up in the same
 * table unless the caller names it as a system class. Lookups share immutable descriptions, and an
 * object holds on to its own for as long as it lives. An object's constructor turns the described
 * instance variables into offsets within one block, which later lookups by name rely on.
 */
#include "hosts/plain/plain_class.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace tarnwick::finder {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ClassDescription>, std::less<>> classes;
};

Registry& registry() {
  static Registry* const instance = new Registry();  // lives as long as the process, as the runtime's does
  return *instance;
}

// Needs a non-zero alignment, as it divides by it: offset 5 at alignment 4 gives 8 / 4 * 4 = 8,
// and offset 8 stays 8.
std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace

Registration register_plain_class(const ClassDescription& description,
                                  std::initializer_list<std::string_view> system_superclasses) {
  std::lock_guard lock(registry().mutex);
  const bool system_superclass = std::find(system_superclasses.begin(), system_superclasses.end(),
                                           description.superclass) != system_superclasses.end();
  if (!system_superclass && !registry().classes.contains(description.superclass)) return Registration::NoSuperclass;
  // The table keeps its own copy, so the caller's description may go away; a taken name leaves the
  // earlier entry untouched.
  if (!registry().classes.try_emplace(description.name, std::make_shared<const ClassDescription>(description)).second) {
    return Registration::NameTaken;
  }
  return Registration::Registered;
}

std::shared_ptr<const ClassDescription> registered_plain_class(std::string_view name) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().classes.find(name);
  return it == registry().classes.end() ? nullptr : it->second;
}

PlainObject::PlainObject(std::shared_ptr<const ClassDescription> description) : description_(std::move(description)) {
  std::size_t size = 0;
  for (const auto& ivar : description_->ivars) {
    const std::size_t alignment = std::max<std::size_t>(ivar.alignment, 1);
    alignment_ = std::max(alignment_, alignment);
    // A 1-byte variable followed by an 8-byte one aligned to 8 gets offsets 0 and 8, and a size of
    // 16.
    size = align_up(size, alignment);
    offsets_.emplace(ivar.name, size);
    size += ivar.size;
  }
  size_ = std::max<std::size_t>(size, 1);
  storage_ = static_cast<std::byte*>(::operator new(size_, std::align_val_t(alignment_)));
  std::memset(storage_, 0, size_);
}

// The aligned form of delete must get the same size and alignment as the allocation did.
PlainObject::~PlainObject() { ::operator delete(storage_, size_, std::align_val_t(alignment_)); }

void* PlainObject::ivar(std::string_view name) {
  const auto it = offsets_.find(name);
  return it == offsets_.end() ? nullptr : storage_ + it->second;
}

std::optional<MessageResult> PlainObject::send(const std::shared_ptr<Host>& host, std::string_view selector,
                                               const MessageArgument& argument) {
  const MethodDescription* method = description_->method(selector);
  if (method == nullptr) return std::nullopt;
  return method->body(host, *this, argument);
}

}  // namespace tarnwick::finder
