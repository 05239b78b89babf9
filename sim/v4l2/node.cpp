#include "node.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace v4l2sim {
namespace {

// The V4L2 character major; the minor is one real devices do not reach, so the
// sysfs view never shadows a camera of the machine.
constexpr unsigned kMajor = 81;
constexpr unsigned kMinor = 240;

// A plain array: intercepted calls still arrive after static destructors have run at exit.
constexpr char kSysfsPath[] = "/sys/dev/char/81:240/uevent";

}  // namespace

bool isSysfsPath(const char* path) { return path != nullptr && std::strcmp(path, kSysfsPath) == 0; }

int openSysfs(int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    const std::string text = "MAJOR=" + std::to_string(kMajor) + "\nMINOR=" + std::to_string(kMinor) +
                             "\nDEVNAME=video" + std::to_string(kMinor) + "\n";
    const int fd = memfd_create("v4l2sim-uevent", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

struct stat nodeStatus() {
    struct stat status {};
    status.st_mode = S_IFCHR | 0660;
    status.st_nlink = 1;
    status.st_uid = getuid();
    status.st_gid = getgid();
    status.st_rdev = makedev(kMajor, kMinor);
    status.st_blksize = 4096;
    return status;
}

struct statx nodeStatusX() {
    const struct stat status = nodeStatus();
    struct statx extended {};
    extended.stx_mask = STATX_BASIC_STATS;
    extended.stx_blksize = static_cast<std::uint32_t>(status.st_blksize);
    extended.stx_nlink = static_cast<std::uint32_t>(status.st_nlink);
    extended.stx_uid = status.st_uid;
    extended.stx_gid = status.st_gid;
    extended.stx_mode = static_cast<std::uint16_t>(status.st_mode);
    extended.stx_rdev_major = kMajor;
    extended.stx_rdev_minor = kMinor;
    return extended;
}

}  // namespace v4l2sim
