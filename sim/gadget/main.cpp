// tarnbus_gadget FFS_DIR SOCKET
//
// The adapter's device side on a USB device controller: the firmware model behind a FunctionFS
// function mounted at FFS_DIR. ep0 answers the setup requests, one thread per bulk endpoint moves the
// transfers between its endpoint file and the model, and a test asks for loopback, faults and
// received frames through the Unix socket SOCKET (commands.hpp).
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "function.hpp"

namespace tbgadget {
namespace {

struct Gadget {
    std::mutex m;
    std::condition_variable cv;
    Firmware fw;
    int ep0 = -1;
};

void Log(const char* format, const std::string& text) {
    fprintf(stderr, "tarnbus_gadget: ");
    fprintf(stderr, format, text.c_str());
    fputc('\n', stderr);
}

bool WriteAll(int fd, const Bytes& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Host to firmware: one read per transfer the firmware expects next. A failed read (the host reset
// or went away) is retried; FunctionFS holds the next one until the function is enabled again.
void OutPump(Gadget& g, uint8_t ep, int fd) {
    Bytes buf(65536);
    for (;;) {
        size_t want = 0;
        {
            std::lock_guard<std::mutex> lock(g.m);
            want = OutReadSize(g.fw, ep);
        }
        const ssize_t n = read(fd, buf.data(), want);
        if (n < 0) {
            if (errno != ESHUTDOWN && errno != EINTR) Log("OUT read: %s", strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::lock_guard<std::mutex> lock(g.m);
        if (ep == tbsim::kEpCommand) {
            OnCommandOut(g.fw, buf.data(), static_cast<uint32_t>(n));
        } else {
            OnFramePacket(g.fw, buf.data(), static_cast<uint32_t>(n));
        }
    }
}

// Firmware to host: each packet the model queued, once it is due. A packet whose write fails is lost
// with the host that went away.
void InPump(Gadget& g, uint8_t ep, int fd) {
    std::unique_lock<std::mutex> lock(g.m);
    for (;;) {
        auto& queue = g.fw.in[ep];
        if (queue.empty()) {
            g.cv.wait(lock);
            continue;
        }
        if (queue.front().ready > tbsim::Clock::now()) {
            g.cv.wait_until(lock, queue.front().ready);
            continue;
        }
        const Bytes packet = std::move(queue.front().bytes);
        queue.pop_front();
        lock.unlock();
        bool sent = WriteAll(fd, packet);
        if (sent && NeedsZeroPacket(ep, packet.size(), kHighSpeedPacket)) sent = WriteAll(fd, Bytes());
        if (!sent && errno != ESHUTDOWN) Log("IN write: %s", strerror(errno));
        lock.lock();
    }
}

void Answer(Gadget& g, const usb_ctrlrequest& setup) {
    Ep0Reply reply;
    {
        std::lock_guard<std::mutex> lock(g.m);
        reply = AnswerSetup(g.fw, reinterpret_cast<const uint8_t*>(&setup));
    }
    Bytes data(reply.length);
    ssize_t ret = 0;
    switch (reply.kind) {
        case Ep0Reply::Kind::Send:
            ret = write(g.ep0, reply.data.data(), reply.data.size());
            break;
        case Ep0Reply::Kind::Receive:
            ret = read(g.ep0, data.data(), data.size());
            break;
        case Ep0Reply::Kind::Stall:
            // A transfer against the request's direction stalls it.
            ret = (setup.bRequestType & USB_DIR_IN) != 0 ? read(g.ep0, nullptr, 0) : write(g.ep0, nullptr, 0);
            if (ret < 0 && errno == EL2HLT) ret = 0;
            break;
    }
    if (ret < 0) Log("ep0 answer: %s", strerror(errno));
}

// ep0's events until ep0 fails. Unbinding the function is the adapter losing power.
void Ep0Loop(Gadget& g) {
    static const char* const kNames[] = {"bind", "unbind", "enable", "disable", "setup", "suspend", "resume"};
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = read(g.ep0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EIDRM) continue;
            Log("ep0 read: %s", strerror(errno));
            return;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event& e = events[i];
            if (e.type == FUNCTIONFS_SETUP) {
                Answer(g, e.u.setup);
                continue;
            }
            if (e.type < std::size(kNames)) Log("%s", kNames[e.type]);
            if (e.type == FUNCTIONFS_UNBIND) {
                std::lock_guard<std::mutex> lock(g.m);
                PowerUp(g.fw);
            }
        }
    }
}

// One connection: a reply line for every request line.
void Serve(Gadget& g, int client) {
    std::string pending;
    char buf[512];
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(g.m);
                reply = RunCommand(g.fw, pending.substr(0, end)) + "\n";
            }
            if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

void ServeTests(Gadget& g, int listener) {
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        Serve(g, client);
        close(client);
    }
}

int Listen(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Run(const std::string& dir, const std::string& socketPath) {
    Gadget g;
    g.fw.serial = "USB0";
    g.fw.changed = [&g] { g.cv.notify_all(); };
    g.ep0 = open((dir + "/ep0").c_str(), O_RDWR);
    if (g.ep0 < 0 || !WriteAll(g.ep0, Descriptors()) || !WriteAll(g.ep0, Strings())) {
        Log("cannot set up %s", dir + "/ep0: " + strerror(errno));
        return 1;
    }
    int fds[std::size(kEndpoints)];
    for (size_t i = 0; i < std::size(kEndpoints); ++i) {
        const std::string path = dir + "/ep" + std::to_string(i + 1);
        fds[i] = open(path.c_str(), O_RDWR);
        if (fds[i] < 0) {
            Log("cannot open %s", path + ": " + strerror(errno));
            return 1;
        }
    }
    const int listener = Listen(socketPath);
    if (listener < 0) {
        Log("cannot listen on %s", socketPath);
        return 1;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(kEndpoints); ++i) {
        const uint8_t ep = kEndpoints[i];
        if ((ep & 0x80) != 0) {
            threads.emplace_back(InPump, std::ref(g), ep, fds[i]);
        } else {
            threads.emplace_back(OutPump, std::ref(g), ep, fds[i]);
        }
    }
    threads.emplace_back(ServeTests, std::ref(g), listener);
    Log("ready: %s", dir);
    Ep0Loop(g);
    // The other threads sit in reads only the end of the process ends.
    fflush(stderr);
    _exit(1);
}

}  // namespace
}  // namespace tbgadget

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FFS_DIR SOCKET\n", argv[0]);
        return 2;
    }
    return tbgadget::Run(argv[1], argv[2]);
}
