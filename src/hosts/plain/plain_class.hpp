#pragma once
// Classes described in plain values (ClassDescription), run without an Objective-C
// runtime: a process-wide registry, as the runtime keeps one, and objects whose
// instance variables are laid out as the runtime would lay them out.
//
// The recording host builds its objects from these, and so do the Linux file-manager
// hosts, where the file manager loads a module and the module, not the system, makes
// the principal class's one object and sends it its messages.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/rules/host.hpp"

namespace tarnwick::finder {

// Registers `description` in the process's registry. Its superclass must be one of
// `system_superclasses` or a class registered before; a name that is taken is refused.
Registration register_plain_class(const ClassDescription& description,
                                  std::initializer_list<std::string_view> system_superclasses);
// The class registered under `name` in this process, or null.
std::shared_ptr<const ClassDescription> registered_plain_class(std::string_view name);

// An allocated object: its instance variables zero-filled, each at its alignment.
// What the superclass's init and dealloc do is the host's: a subclass says.
class PlainObject : public Instance {
 public:
  explicit PlainObject(std::shared_ptr<const ClassDescription> description);
  virtual ~PlainObject();
  PlainObject(const PlainObject&) = delete;
  PlainObject& operator=(const PlainObject&) = delete;

  const ClassDescription& description() const { return *description_; }
  void* ivar(std::string_view name) override;

  // Runs the class's method for `selector` with `argument`; nullopt when the class has
  // none.
  std::optional<MessageResult> send(const std::shared_ptr<Host>& host, std::string_view selector,
                                    const MessageArgument& argument = {});

 private:
  std::shared_ptr<const ClassDescription> description_;
  std::map<std::string, std::size_t, std::less<>> offsets_;
  std::size_t alignment_ = alignof(std::max_align_t);
  std::size_t size_ = 0;
  std::byte* storage_ = nullptr;
};

}  // namespace tarnwick::finder
