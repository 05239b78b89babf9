#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace v4l2sim {

class Handle;

// True when path names the simulated device.
bool isDevicePath(const char* path);

// Opens the simulated device; returns the new descriptor, or -1 with errno set.
int openDevice(int flags);

// The open simulated device behind fd, or null for any other descriptor.
std::shared_ptr<Handle> findHandle(int fd);

// Forgets fd when it is a simulated device and stops its streaming; the caller
// then closes the descriptor itself. Returns whether fd was one.
bool releaseHandle(int fd);

// ioctl and mmap on a simulated device: the result, or -1 / MAP_FAILED with errno set.
int deviceIoctl(Handle& handle, unsigned long request, void* argument);
// True while the device behind the descriptor is plugged in but not streaming:
// a driver answers poll with POLLERR then, as there is nothing to wait for.
bool deviceIdle(Handle& handle);

// fcntl's F_GETFL (flags ignored) and F_SETFL on a simulated device.
int deviceFileFlags(Handle& handle, int command, int flags);
void* deviceMmap(Handle& handle, void* address, std::size_t length, int protection, int flags, off_t offset);

}  // namespace v4l2sim
