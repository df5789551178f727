// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded with LD_PRELOAD: open() refuses O_TMPFILE as file systems without
// unnamed files do, so the recorder's stand-in can be tested on any disk.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

extern "C" {

static int Open(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) mode = va_arg(ap, mode_t);
  if ((flags & __O_TMPFILE) == __O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, name));
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = Open("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = Open("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

}  // extern "C"
