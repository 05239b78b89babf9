// The C library entry points a V4L2 client uses, redirected to the simulated
// device for its path and descriptors and passed through otherwise; the stat
// family and the sysfs entry make the path look like a device node. The device
// descriptor is a real eventfd that is readable while frames wait, and an
// unplugged device's descriptor is a pipe end that reports POLLERR, so select
// and epoll need no interception; poll and ppoll add the POLLERR a driver
// reports while the device does not stream.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device.hpp"
#include "libc.hpp"
#include "node.hpp"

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
    if (v4l2sim::isSysfsPath(path)) return v4l2sim::openSysfs(flags);
    static const auto real = next<Function>(Name);
    return real(arguments...);
}

// The stat family: the device path, and descriptors of the open device, report
// the simulated node; everything else goes to the C library's function `Name`.
template <typename Status>
int nodeStatus(Status* status) {
    const struct stat node = v4l2sim::nodeStatus();
    static_assert(sizeof(Status) == sizeof node, "struct stat and stat64 share one layout here");
    std::memcpy(status, &node, sizeof node);
    return 0;
}

template <const char* Name, typename Status>
int statPath(const char* path, Status* status) {
    if (v4l2sim::isDevicePath(path)) return nodeStatus(status);
    static const auto real = next<int (*)(const char*, Status*)>(Name);
    return real(path, status);
}

template <const char* Name, typename Status>
int statDescriptor(int fd, Status* status) {
    if (v4l2sim::findHandle(fd)) return nodeStatus(status);
    static const auto real = next<int (*)(int, Status*)>(Name);
    return real(fd, status);
}

// A descriptor's own status (AT_EMPTY_PATH with an empty path) or a path's.
bool namesDevice(int dirfd, const char* path, int flags) {
    if ((flags & AT_EMPTY_PATH) && path != nullptr && *path == '\0') return v4l2sim::findHandle(dirfd) != nullptr;
    return v4l2sim::isDevicePath(path);
}

template <const char* Name, typename Status>
int statAt(int dirfd, const char* path, Status* status, int flags) {
    if (namesDevice(dirfd, path, flags)) return nodeStatus(status);
    static const auto real = next<int (*)(int, const char*, Status*, int)>(Name);
    return real(dirfd, path, status, flags);
}

constexpr char kStat[] = "stat";
constexpr char kStat64[] = "stat64";
constexpr char kLstat[] = "lstat";
constexpr char kLstat64[] = "lstat64";
constexpr char kFstat[] = "fstat";
constexpr char kFstat64[] = "fstat64";
constexpr char kFstatat[] = "fstatat";
constexpr char kFstatat64[] = "fstatat64";
constexpr char kFcntl[] = "fcntl";
constexpr char kFcntl64[] = "fcntl64";

template <typename Function>
FILE* openStream(const char* name, const char* path, const char* mode) {
    if (v4l2sim::isSysfsPath(path)) {
        const int fd = v4l2sim::openSysfs(mode[0] == 'r' && std::strchr(mode, '+') == nullptr ? O_RDONLY : O_RDWR);
        return fd < 0 ? nullptr : fdopen(fd, mode);
    }
    static const auto real = next<Function>(name);
    return real(path, mode);
}

// fcntl's argument is an int or a pointer; both travel in one register.
template <const char* Name>
int controlDescriptor(int fd, int command, void* argument) {
    if (command == F_GETFL || command == F_SETFL) {
        if (const auto handle = v4l2sim::findHandle(fd)) {
            return v4l2sim::deviceFileFlags(*handle, command, static_cast<int>(reinterpret_cast<intptr_t>(argument)));
        }
    }
    static const auto real = next<int (*)(int, int, ...)>(Name);
    return real(fd, command, argument);
}

// poll and ppoll: a descriptor whose device does not stream reports POLLERR,
// and with one in the set the call answers at once, with what the other
// descriptors report by then.
template <typename Wait>
int pollDevices(pollfd* fds, nfds_t count, Wait wait) {
    std::vector<nfds_t> idle;
    for (nfds_t i = 0; i < count; ++i) {
        const auto handle = v4l2sim::findHandle(fds[i].fd);
        if (handle && v4l2sim::deviceIdle(*handle)) idle.push_back(i);
    }
    if (idle.empty()) return wait(false);
    const int ready = wait(true);
    if (ready < 0) return ready;
    int answered = ready;
    for (const nfds_t i : idle) {
        answered += fds[i].revents == 0;
        fds[i].revents |= POLLERR;
    }
    return answered;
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

int stat(const char* path, struct stat* status) noexcept { return statPath<kStat>(path, status); }
int stat64(const char* path, struct stat64* status) noexcept { return statPath<kStat64>(path, status); }
int lstat(const char* path, struct stat* status) noexcept { return statPath<kLstat>(path, status); }
int lstat64(const char* path, struct stat64* status) noexcept { return statPath<kLstat64>(path, status); }
int fstat(int fd, struct stat* status) noexcept { return statDescriptor<kFstat>(fd, status); }
int fstat64(int fd, struct stat64* status) noexcept { return statDescriptor<kFstat64>(fd, status); }

// The C library's older entry points, which some callers (the thread sanitizer's
// runtime among them) still use.
int __fxstat(int version, int fd, struct stat* status) noexcept {
    if (v4l2sim::findHandle(fd)) return nodeStatus(status);
    static const auto real = next<int (*)(int, int, struct stat*)>("__fxstat");
    return real(version, fd, status);
}

int __fxstat64(int version, int fd, struct stat64* status) noexcept {
    if (v4l2sim::findHandle(fd)) return nodeStatus(status);
    static const auto real = next<int (*)(int, int, struct stat64*)>("__fxstat64");
    return real(version, fd, status);
}

int fstatat(int dirfd, const char* path, struct stat* status, int flags) noexcept {
    return statAt<kFstatat>(dirfd, path, status, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* status, int flags) noexcept {
    return statAt<kFstatat64>(dirfd, path, status, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* status) noexcept {
    if (namesDevice(dirfd, path, flags)) {
        *status = v4l2sim::nodeStatusX();
        return 0;
    }
    static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return real(dirfd, path, flags, mask, status);
}

FILE* fopen(const char* path, const char* mode) { return openStream<decltype(&fopen)>("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return openStream<decltype(&fopen64)>("fopen64", path, mode); }

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return controlDescriptor<kFcntl>(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return controlDescriptor<kFcntl64>(fd, command, argument);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    return pollDevices(fds, count, [&](bool now) { return real(fds, count, now ? 0 : timeout); });
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto real = next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    const timespec zero{};
    return pollDevices(fds, count, [&](bool now) { return real(fds, count, now ? &zero : timeout, mask); });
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
