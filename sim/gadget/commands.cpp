#include "commands.hpp"

#include <cstring>
#include <sstream>
#include <vector>

namespace tbgadget {
namespace {

using tbsim::Firmware;

// One received frame as the adapter reports it: identifier `index`, data bytes counting from it.
void AppendRecord(tbsim::Bytes& out, bool fd, int channel, uint32_t index) {
    const size_t size = fd ? 80 : 24;
    const size_t first = out.size();
    out.resize(first + size, 0);
    uint8_t* r = out.data() + first;
    const uint32_t ts = index * 100;
    std::memcpy(r, &ts, 4);
    std::memcpy(r + 4, &index, 4);
    if (fd) r[8] = 0x10;  // FD format
    r[14] = static_cast<uint8_t>(channel);
    const int len = fd ? 64 : 8;
    r[15] = static_cast<uint8_t>(len);
    for (int i = 0; i < len; ++i) r[16 + i] = static_cast<uint8_t>(index + i);
}

std::string Stream(Firmware& f, const std::string& kind, int channel, long count, long rate, long period) {
    if ((kind != "classic" && kind != "fd") || channel < 0 || channel > 3 || count < 1 || rate < 1 || period < 1)
        return "error stream needs classic|fd CHANNEL(0..3) COUNT(>=1) RATE(>=1) [PERIOD(>=1)]";
    const bool fd = kind == "fd";
    long sent = 0;
    for (long ms = 0; sent < count; ms += period) {
        const long due = std::min(count, (ms + period) * rate / 1000);
        if (due <= sent) continue;
        tbsim::Bytes records;
        for (long i = sent; i < due; ++i) AppendRecord(records, fd, channel, static_cast<uint32_t>(i));
        tbsim::QueueData(f, fd ? 0xF2 : 0xF1, static_cast<uint8_t>(channel), records.data(),
                         static_cast<int>(due - sent), static_cast<int>(ms));
        sent = due;
    }
    return "ok";
}

}  // namespace

std::string RunCommand(Firmware& f, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "loop") {
        int from = 0, to = 0;
        if (!(in >> from >> to) || from < 0 || from > 3 || to < -1 || to > 3) return "error loop needs FROM TO";
        f.channels[from].loop = to;
        return "ok";
    }
    if (word == "fault") {
        int cmd = 0, kind = 0, count = 0;
        uint32_t param = 0;
        if (!(in >> cmd >> kind >> param >> count)) return "error fault needs CMD KIND PARAM COUNT";
        f.faults.push_back(tbsim::Fault{cmd, kind, param, count});
        return "ok";
    }
    if (word == "stream") {
        std::string kind;
        int channel = -1;
        long count = 0, rate = 0, period = 1;
        in >> kind >> channel >> count >> rate;
        if (!in.eof()) in >> period;
        return Stream(f, kind, channel, count, rate, in.fail() ? 0 : period);
    }
    if (word == "protocol") {
        unsigned version = 0;
        uint32_t maxLen = 0;
        int newFormat = 0;
        if (!(in >> std::hex >> version >> std::dec >> maxLen >> newFormat) || version > 0xFFFF)
            return "error protocol needs VERSION(hex) MAXLEN NEWFORMAT";
        f.version = static_cast<uint16_t>(version);
        f.maxLen = maxLen;
        f.newFormat = newFormat;
        return "ok";
    }
    if (word == "tx") return "ok " + std::to_string(f.tx.size());
    if (word == "errors") return "ok " + std::to_string(f.protocolErrors);
    return "error unknown request '" + word + "'";
}

}  // namespace tbgadget
