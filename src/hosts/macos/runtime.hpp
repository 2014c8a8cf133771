#pragma once
// Host::register_class on macOS: a ClassDescription built with the Objective-C
// runtime. Every method of the class gets the IMP of its shape, which converts the
// message's arguments to plain values, calls the method's body with `host` and the
// receiving object, and converts the body's result back.

#include <memory>

#include "core/rules/host.hpp"

namespace tarnwick::finder::macos {

// Allocates the class pair (superclass `description.superclass`), adds the methods and
// protocols in the order described, then the instance variables, and registers the
// pair; anything but Registered leaves nothing registered.
Registration register_class(const ClassDescription& description, std::shared_ptr<Host> host);

}  // namespace tarnwick::finder::macos
