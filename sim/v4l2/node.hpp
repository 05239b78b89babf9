#pragma once

// How the simulated device looks to the file system: tools stat its path and
// read its sysfs entry before they open it, so the path and its descriptors
// report a V4L2 character device and /sys/dev/char/<major>:<minor>/uevent
// names it.

#include <sys/stat.h>

namespace v4l2sim {

// True when path is the sysfs uevent file of the simulated device.
bool isSysfsPath(const char* path);

// Opens a read-only descriptor holding the sysfs file's text; -1 with errno
// set for a write or any failure.
int openSysfs(int flags);

// The status of the simulated device node.
struct stat nodeStatus();

// The same status in statx's layout, for the fields asked in mask.
struct statx nodeStatusX();

}  // namespace v4l2sim
