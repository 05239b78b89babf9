// The C library entry points a V4L2 client uses, redirected to the simulated
// device for its path and descriptors and passed through otherwise. Poll needs
// no interception: the device descriptor is a real eventfd that is readable
// while frames wait, and an unplugged device's descriptor is a pipe end that
// reports POLLERR.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "device.hpp"
#include "libc.hpp"

namespace {
// The process the simulator was loaded into; a forked child shares its memory
// image but not its threads.
const pid_t kLoadedBy = getpid();
}  // namespace

extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
}

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using Open2Function = int (*)(const char*, int);
using OpenatFunction = int (*)(int, const char*, int, ...);
using Openat2Function = int (*)(int, const char*, int);

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

mode_t modeArgument(int flags, va_list arguments) {
    return takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The C library's names of the open variants.
constexpr char kOpen[] = "open";
constexpr char kOpen64[] = "open64";
constexpr char kOpen2[] = "__open_2";
constexpr char kOpen64_2[] = "__open64_2";
constexpr char kOpenat[] = "openat";
constexpr char kOpenat64[] = "openat64";
constexpr char kOpenat2[] = "__openat_2";
constexpr char kOpenat64_2[] = "__openat64_2";

// The one path of every open variant: the device's path opens the simulated device, any other goes
// to the C library's function `Name` with the caller's own arguments.
template <const char* Name, typename Function, typename... Arguments>
int openPath(const char* path, int flags, Arguments... arguments) {
    if (v4l2sim::isDevicePath(path)) return v4l2sim::openDevice(flags);
    static const auto real = next<Function>(Name);
    return real(arguments...);
}

}  // namespace

namespace v4l2sim::libc {

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    static const auto real = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
    return real(address, length, protection, flags, fd, offset);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    return real(fd);
}

}  // namespace v4l2sim::libc

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openPath<kOpen, OpenFunction>(path, flags, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openPath<kOpen64, OpenFunction>(path, flags, path, flags, mode);
}

int __open_2(const char* path, int flags) { return openPath<kOpen2, Open2Function>(path, flags, path, flags); }

int __open64_2(const char* path, int flags) { return openPath<kOpen64_2, Open2Function>(path, flags, path, flags); }

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openPath<kOpenat, OpenatFunction>(path, flags, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openPath<kOpenat64, OpenatFunction>(path, flags, dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags) {
    return openPath<kOpenat2, Openat2Function>(path, flags, dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
    return openPath<kOpenat64_2, Openat2Function>(path, flags, dirfd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (const auto handle = v4l2sim::findHandle(fd)) {
        return v4l2sim::deviceIoctl(*handle, request, argument);
    }
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, argument);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    if (const auto handle = v4l2sim::findHandle(fd)) {
        return v4l2sim::deviceMmap(*handle, address, length, protection, flags, offset);
    }
    return v4l2sim::libc::mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) noexcept {
    return mmap(address, length, protection, flags, fd, static_cast<off_t>(offset));
}

int close(int fd) {
    // A forked child (libdbus forks and closes every descriptor) has none of the
    // device's threads: like the kernel, it only drops its own descriptor.
    if (getpid() == kLoadedBy) v4l2sim::releaseHandle(fd);
    return v4l2sim::libc::close(fd);
}

}  // extern "C"
