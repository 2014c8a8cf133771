#pragma once
// Syntax-check declarations: the libdispatch calls used (see tests/macos-syntax/README.md).

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

extern "C" {
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
}
