/*
 * Declares the root class, strings, collections, URLs and bundle lookups that the checked sources
 * parse against. Retain, release and autorelease are declared as ordinary methods, so code that
 * counts references by hand can be checked.
 */
#pragma once
// Syntax-check declarations: the Foundation classes and Core Foundation bridging used
// (see tests/macos-syntax/README.md).

#include <stddef.h>

#include <objc/objc.h>

// On 64-bit macOS and Linux alike, long is 64 bits wide, so counts and indexes are checked at the
// same size.
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double CGFloat;

// --- Core Foundation ---
typedef const void* CFTypeRef;
// Gives up the reference that CFBridgingRetain handed out. Unlike release sent to nil, it must not
// be given a null pointer.
extern "C" void CFRelease(CFTypeRef cf);

// --- NSObject ---
__attribute__((objc_root_class))
@interface NSObject {
  Class isa;
}
+ (instancetype)alloc;
+ (Class)class;
- (instancetype)init;
- (instancetype)retain;
- (void)release;
- (instancetype)autorelease;
- (void)dealloc;
- (BOOL)isKindOfClass:(Class)aClass;
@end

// Hands a retained Objective-C object to Core Foundation ownership.
extern "C" CFTypeRef CFBridgingRetain(id X);

// --- NSString ---
typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };

@interface NSString : NSObject
- (instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
// The characters live no longer than the string or the current autorelease pool, so copy them to
// keep them.
@property(readonly) const char* UTF8String;
// Counts UTF-16 units, not bytes: "é" as one character has length 1 but takes two bytes in
// UTF8String.
@property(readonly) NSUInteger length;
@end

// --- Collections ---
@interface NSArray<__covariant ObjectType> : NSObject
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSSet<__covariant ObjectType> : NSObject
@property(readonly) NSUInteger count;
@end

@interface NSMutableSet<ObjectType> : NSSet<ObjectType>
+ (instancetype)set;
- (void)addObject:(ObjectType)object;
@end

// --- NSURL ---
@interface NSURL : NSObject
+ (instancetype)fileURLWithPath:(NSString*)path;
+ (instancetype)URLWithString:(NSString*)URLString;
@property(readonly, copy) NSString* path;
@property(readonly) BOOL hasDirectoryPath;
@property(readonly, copy) NSString* pathExtension;
@end

// --- NSBundle ---
@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
- (id)objectForInfoDictionaryKey:(NSString*)key;
- (NSString*)localizedStringForKey:(NSString*)key value:(NSString*)value table:(NSString*)tableName;
@end
