// A datagram socket a test owns in place of systemd's notification socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

class NotifySocket {
  public:
    // Bound to `path`, or in the abstract namespace when `path` starts with '@'.
    explicit NotifySocket(const std::string& path) : name_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        if (path[0] == '@')
            address.sun_path[0] = '\0';
        else
            length += 1;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("cannot bind notify socket " + path + ": " + std::strerror(errno));
    }
    ~NotifySocket() {
        ::close(fd_);
        if (name_[0] == '/') std::filesystem::remove(name_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& name() const { return name_; }

    // The next datagram, or nothing when none came within `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

  private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace testing_support
