// The part of libdispatch that src/hosts/macos uses, declared as Apple documents it.
// Debian has no libdispatch for GCC's Objective-C runtime: the run-time tests
// implement the main queue themselves and drain it on the main thread.
#pragma once

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* _Nullable context);

dispatch_queue_t _Nonnull dispatch_get_main_queue(void);
void dispatch_async_f(dispatch_queue_t _Nonnull queue, void* _Nullable context, dispatch_function_t _Nonnull work);

#if defined(__cplusplus)
}
#endif
