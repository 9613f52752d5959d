// A file descriptor held by one owner in C++ code, closed when the owner
// goes (the guard for what is not a pointer, beside glib_ptr.h and
// xml_ptr.h).
#ifndef PLATFORM_FD_GUARD_H
#define PLATFORM_FD_GUARD_H

#include <unistd.h>

struct fd_guard {
    int fd = -1;
    explicit fd_guard(int descriptor) : fd(descriptor) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

#endif
