#pragma once
// Syntax-check declarations: the Objective-C base types (see tests/macos-syntax/README.md).

typedef struct objc_class* Class;
typedef struct objc_object* id;
typedef struct objc_selector* SEL;

// Strict dispatch prototypes: an IMP must be cast to its real signature to be called.
typedef void (*IMP)(void);

typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)

#ifndef nil
#define nil nullptr
#endif
#ifndef Nil
#define Nil nullptr
#endif
