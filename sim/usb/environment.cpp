// Control through the environment, for programs the tests start: TBSIM_ADAPTERS, TBSIM_TX_LOG and
// TBSIM_SCRIPT, read by the first libusb_init of the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim.hpp"

namespace tbsim {
namespace {

// Whole-token unsigned number (base 0 for identifiers, 10 otherwise) up to `most`.
bool ParseNumber(const std::string& text, int base, uint64_t most, uint64_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != 0 || value > most) return false;
    out = value;
    return true;
}

bool ParseHexData(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0 || text.size() > 16) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !ParseNumber(text.substr(i, 2), 16, 0xFF, byte))
            return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// "inject CHANNEL ID [HEXDATA]": the words after the action name. Returns an error text or "".
std::string ParseInject(const std::vector<std::string>& words, ScriptAction& action) {
    uint64_t channel = 0, id = 0;
    if (words.size() < 2 || words.size() > 3) return "inject needs CHANNEL ID [HEXDATA]";
    if (!ParseNumber(words[0], 10, 3, channel)) return "channel '" + words[0] + "' is not 0..3";
    if (!ParseNumber(words[1], 0, 0x7FF, id)) return "identifier '" + words[1] + "' is not an 11-bit number";
    if (words.size() == 3 && !ParseHexData(words[2], action.data))
        return "data '" + words[2] + "' is not 0..8 bytes as hex pairs";
    action.kind = ScriptAction::Kind::Inject;
    action.channel = static_cast<int>(channel);
    action.id = static_cast<uint32_t>(id);
    return "";
}

// "at MS ACTION ..." or "every MS ACTION ...". Returns an error text or "".
std::string ParseScriptLine(const std::vector<std::string>& words, ScriptAction& action) {
    if (words[0] != "at" && words[0] != "every") return "expected 'at' or 'every', found '" + words[0] + "'";
    action.repeat = words[0] == "every";
    uint64_t ms = 0;
    if (words.size() < 3 || !ParseNumber(words[1], 10, 86400000, ms) || (action.repeat && ms == 0))
        return words[0] + " needs a time in ms" + (action.repeat ? " of at least 1" : "") + " and an action";
    action.ms = static_cast<int64_t>(ms);
    const std::vector<std::string> rest(words.begin() + 3, words.end());
    if (words[2] == "inject") return ParseInject(rest, action);
    if (words[2] == "unplug" || words[2] == "replug") {
        if (action.repeat || !rest.empty()) return words[2] + " takes no arguments and only 'at'";
        action.kind = words[2] == "unplug" ? ScriptAction::Kind::Unplug : ScriptAction::Kind::Replug;
        return "";
    }
    return "unknown action '" + words[2] + "'";
}

// The whole script, or nothing when any line is wrong (the first wrong line is reported).
std::vector<ScriptAction> LoadScript(const char* path) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "tbsim: TBSIM_SCRIPT %s: cannot be read; script ignored\n", path);
        return {};
    }
    std::vector<ScriptAction> script;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) tokens.push_back(w);
        if (tokens.empty()) continue;
        ScriptAction action;
        const std::string error = ParseScriptLine(tokens, action);
        if (!error.empty()) {
            fprintf(stderr, "tbsim: TBSIM_SCRIPT %s:%d: %s; script ignored\n", path, number, error.c_str());
            return {};
        }
        script.push_back(std::move(action));
    }
    return script;
}

// A frame arrives from the bus (only a started channel of an adapter in use receives it), or the
// adapter is unplugged or plugged back in.
void Perform(Adapter& a, const ScriptAction& action) {
    if (action.kind == ScriptAction::Kind::Unplug) return Unplug(a);
    if (action.kind == ScriptAction::Kind::Replug) return Replug(a);
    const Channel& c = a.channels[action.channel];
    if (a.unplugged || a.claimed == nullptr || c.state != 2) return;
    uint8_t record[24] = {};
    const auto us = static_cast<uint32_t>(MonotonicNs() / 1000);
    std::memcpy(record, &us, 4);
    std::memcpy(record + 4, &action.id, 4);
    record[14] = static_cast<uint8_t>(action.channel);
    record[15] = static_cast<uint8_t>(action.data.size());
    std::copy(action.data.begin(), action.data.end(), record + 16);
    QueueData(a, 0xF1, static_cast<uint8_t>(action.channel), record, 1);
}

// Time 0 of an action: the first start of its channel, or of any channel for unplug and replug.
std::optional<Clock::time_point> TimeZero(const Adapter& a, const ScriptAction& action) {
    if (action.kind == ScriptAction::Kind::Inject) return a.channels[action.channel].firstStart;
    std::optional<Clock::time_point> first;
    for (const Channel& c : a.channels)
        if (c.firstStart && (!first || *c.firstStart < *first)) first = c.firstStart;
    return first;
}

// Runs every action that is due and returns when the next one falls due. Caller holds the lock.
Clock::time_point RunDueActions(Clock::time_point now) {
    Sim& s = S();
    auto next = Clock::time_point::max();
    for (auto& a : s.adapters) {
        a->scriptRuns.resize(s.script.size(), 0);
        for (size_t i = 0; i < s.script.size(); ++i) {
            const ScriptAction& action = s.script[i];
            const auto start = TimeZero(*a, action);
            uint64_t& runs = a->scriptRuns[i];
            const auto n = static_cast<int64_t>(runs);
            if (!start || (!action.repeat && runs > 0)) continue;
            const std::chrono::milliseconds period(action.ms);
            const auto due = action.repeat ? *start + period * n : *start + period;
            if (due > now) {
                next = std::min(next, due);
                continue;
            }
            Perform(*a, action);
            if (!action.repeat) {
                runs = 1;
                continue;
            }
            // A late thread does not make up for missed periods with a burst.
            runs = static_cast<uint64_t>((now - *start) / period) + 1;
            next = std::min(next, *start + period * static_cast<int64_t>(runs));
        }
    }
    return next;
}

void RunScript() {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    while (!s.stopping) {
        const auto next = RunDueActions(Clock::now());
        if (next == Clock::time_point::max()) {
            s.cv.wait(lock);
        } else {
            s.cv.wait_until(lock, next);
        }
    }
}

}  // namespace

// Reads TBSIM_ADAPTERS, TBSIM_TX_LOG and TBSIM_SCRIPT. Caller holds the lock.
void ApplyEnvironment() {
    Sim& s = S();
    if (const char* text = getenv("TBSIM_ADAPTERS"); text != nullptr && s.adapters.empty()) {
        uint64_t n = 0;
        if (!ParseNumber(text, 10, 32, n)) fprintf(stderr, "tbsim: TBSIM_ADAPTERS=%s is not 0..32; ignored\n", text);
        for (uint64_t i = 0; i < n; ++i) AddAdapter(0x04CC, 0x1240);
    }
    if (const char* path = getenv("TBSIM_TX_LOG"); path != nullptr && *path != 0) {
        s.txLog = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s.txLog < 0) fprintf(stderr, "tbsim: TBSIM_TX_LOG %s: %s\n", path, strerror(errno));
    }
    if (const char* path = getenv("TBSIM_SCRIPT"); path != nullptr && *path != 0) {
        s.script = LoadScript(path);
        if (!s.script.empty()) s.scriptThread = std::thread(RunScript);
    }
}

// At process exit the script thread ends before the state it uses.
Sim::~Sim() {
    {
        std::lock_guard<std::mutex> lock(m);
        stopping = true;
    }
    cv.notify_all();
    if (scriptThread.joinable()) scriptThread.join();
    if (txLog >= 0) close(txLog);
}

}  // namespace tbsim
