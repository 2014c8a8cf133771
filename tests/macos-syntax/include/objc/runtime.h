/*
 * Declares the runtime calls that build a class in code: allocate a pair, add variables, methods
 * and protocols, register it, or dispose of it.
 */
#pragma once
// Syntax-check declarations: the Objective-C runtime functions used to build a class
// (see tests/macos-syntax/README.md).

#include <stddef.h>
#include <stdint.h>

#include <objc/objc.h>

typedef struct objc_ivar* Ivar;

#ifdef __OBJC__
@class Protocol;
#else
typedef struct objc_object Protocol;
#endif

extern "C" {

Class objc_lookUpClass(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, size_t extraBytes);
void objc_registerClassPair(Class cls);
void objc_disposeClassPair(Class cls);

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
// Works only between allocating and registering the pair. The alignment is a power of two's
// exponent: 3 for an 8-byte pointer.
BOOL class_addIvar(Class cls, const char* name, size_t size, uint8_t alignment, const char* types);
Class class_getSuperclass(Class cls);
Ivar class_getInstanceVariable(Class cls, const char* name);

Protocol* objc_getProtocol(const char* name);
ptrdiff_t ivar_getOffset(Ivar v);
Class object_getClass(id obj);

SEL sel_registerName(const char* str);
const char* sel_getName(SEL sel);

}  // extern "C"
