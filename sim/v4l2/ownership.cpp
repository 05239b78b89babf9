#include "ownership.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libc.hpp"

namespace v4l2sim {
namespace {

// FNV-1a: a name that is the same in every process for one key.
std::uint64_t fingerprint(const std::string& key) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

}  // namespace

int claimBuffers(const std::string& key) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract name: a leading NUL byte, then the text (no file is created).
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "v4l2sim-%016llx",
                                     static_cast<unsigned long long>(fingerprint(key)));
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno == EADDRINUSE ? EBUSY : errno;
        libc::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool buffersOwned(const std::string& key) {
    const int fd = claimBuffers(key);
    if (fd >= 0) {
        libc::close(fd);
        return false;
    }
    return errno == EBUSY;
}

}  // namespace v4l2sim
