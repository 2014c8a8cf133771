#pragma once
// Syntax-check declarations: sending a message to the superclass's implementation
// (see tests/macos-syntax/README.md).

#include <objc/objc.h>

struct objc_super {
  id receiver;
  Class super_class;
};

extern "C" {
// Untyped, as the SDK declares it with strict dispatch prototypes: callers cast it to
// the signature of the method they send.
void objc_msgSendSuper(void);
}
