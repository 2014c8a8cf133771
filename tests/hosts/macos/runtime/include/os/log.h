// The part of os_log that src/hosts/macos uses, declared as Apple documents it. On
// Apple the macro hands its literal format to the compiler's os_log builtin; here it
// calls the played system, which renders "%{private}s" as "<private>", as the system
// does where private data is not enabled.
#pragma once

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct os_log_s* os_log_t;
typedef uint8_t os_log_type_t;
enum {
  OS_LOG_TYPE_DEFAULT = 0x00,
  OS_LOG_TYPE_INFO = 0x01,
  OS_LOG_TYPE_DEBUG = 0x02,
  OS_LOG_TYPE_ERROR = 0x10,
  OS_LOG_TYPE_FAULT = 0x11,
};

os_log_t _Nonnull os_log_create(const char* _Nonnull subsystem, const char* _Nonnull category);
void tw_played_os_log(os_log_t _Nonnull log, os_log_type_t type, const char* _Nonnull format, ...)
    __attribute__((format(os_log, 3, 4)));

#define os_log_with_type(log, type, format, ...) tw_played_os_log((log), (type), (format), __VA_ARGS__)

#if defined(__cplusplus)
}
#endif
