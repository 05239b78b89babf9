// tarnbus_usb_udev: passes the kernel's device events on as udevd does, for the guest, where no udevd
// runs. Debian's libusb learns of added and removed devices from udev's monitor (libudev), never from
// the kernel directly; without these messages it would never see the replugged adapter.
//
// Each kernel event (netlink group 1) goes out again to udev's group 2 in libudev's framing: a
// header with the "libudev" prefix, its magic and the hashes of subsystem and device type that the
// listeners' socket filters compare, then the event's properties.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct MonitorHeader {
    char prefix[8];
    uint32_t magic;
    uint32_t headerSize;
    uint32_t propertiesOffset;
    uint32_t propertiesLength;
    uint32_t subsystemHash;
    uint32_t devtypeHash;
    uint32_t tagBloomHigh;
    uint32_t tagBloomLow;
};

constexpr uint32_t kMonitorMagic = 0xfeedcafe;

// MurmurHash2 with seed 0, the hash libudev's filters use.
uint32_t Hash(const std::string& text) {
    const uint32_t m = 0x5bd1e995;
    auto len = static_cast<uint32_t>(text.size());
    uint32_t h = len;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// The value of property `key` in the NUL-separated list.
std::string Property(const char* props, size_t size, const std::string& key) {
    for (size_t at = 0; at < size; at += strlen(props + at) + 1)
        if (strncmp(props + at, (key + "=").c_str(), key.size() + 1) == 0) return props + at + key.size() + 1;
    return "";
}

}  // namespace

int main() {
    const int kernel = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    const int udev = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl from{};
    from.nl_family = AF_NETLINK;
    from.nl_groups = 1;
    if (kernel < 0 || udev < 0 || bind(kernel, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        perror("tarnbus_usb_udev");
        return 1;
    }
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 2;
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(kernel, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        buf[n] = 0;
        // "ACTION@DEVPATH", then the properties.
        const size_t first = strlen(buf) + 1;
        if (first >= static_cast<size_t>(n)) continue;
        const char* props = buf + first;
        const size_t size = static_cast<size_t>(n) - first;
        MonitorHeader header{};
        std::memcpy(header.prefix, "libudev", 8);
        header.magic = htonl(kMonitorMagic);
        header.headerSize = sizeof header;
        header.propertiesOffset = sizeof header;
        header.propertiesLength = static_cast<uint32_t>(size);
        header.subsystemHash = htonl(Hash(Property(props, size, "SUBSYSTEM")));
        const std::string devtype = Property(props, size, "DEVTYPE");
        if (!devtype.empty()) header.devtypeHash = htonl(Hash(devtype));
        iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(props), size}};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        if (sendmsg(udev, &msg, 0) < 0) perror("tarnbus_usb_udev: send");
    }
}
