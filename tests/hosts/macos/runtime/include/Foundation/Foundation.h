// GNUstep's Foundation, plus what src/hosts/macos uses that GNUstep lacks, declared
// as Apple documents it: -[NSURL hasDirectoryPath] (10.11) and the Core Foundation
// bridging calls. The run-time tests implement them.
#pragma once

#include_next <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSURL (TWAppleAdditions)
@property(readonly) BOOL hasDirectoryPath;
@end

typedef const void* CFTypeRef;
#if defined(__cplusplus)
extern "C" {
#endif
CFTypeRef _Nullable CFBridgingRetain(id _Nullable object);
void CFRelease(CFTypeRef object);
#if defined(__cplusplus)
}
#endif

NS_ASSUME_NONNULL_END
