// Stand-in for the macOS SDK's <sys/event.h>, for scripts/macos-syntax only: the
// kqueue declarations the hand-off watch uses, as Apple documents them (kqueue(2)).
// Linux has no such header; nothing here is ever compiled into the product.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* __kevp__ = (kevp);  \
    __kevp__->ident = (a);             \
    __kevp__->filter = (b);            \
    __kevp__->flags = (c);             \
    __kevp__->fflags = (d);            \
    __kevp__->data = (e);              \
    __kevp__->udata = (f);             \
  } while (0)

#define EVFILT_VNODE (-4)

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

#define NOTE_DELETE 0x00000001
#define NOTE_WRITE 0x00000002
#define NOTE_EXTEND 0x00000004
#define NOTE_ATTRIB 0x00000008
#define NOTE_LINK 0x00000010
#define NOTE_RENAME 0x00000020
#define NOTE_REVOKE 0x00000040

// <fcntl.h> on macOS: open for event notifications only.
#ifndef O_EVTONLY
#define O_EVTONLY 0x00008000
#endif

// <sys/stat.h> on macOS names the times of struct stat st_mtimespec and st_ctimespec;
// glibc's struct stat, which this check parses against, calls them st_mtim, st_ctim.
#if defined(__linux__)
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
#endif

extern "C" {
int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);
}
