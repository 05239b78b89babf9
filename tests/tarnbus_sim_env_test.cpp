// The simulated adapter driven from outside a process: a separate program that loads it through
// LD_LIBRARY_PATH is controlled by TBSIM_ADAPTERS, TBSIM_SCRIPT and TBSIM_TX_LOG.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

// Declared here so RunChild can copy the test's own environment into the child's.
extern char** environ;

namespace {

// The child's transmit log stamps are checked against these readings, so both must be nanoseconds
// on the same monotonic clock.
uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// A file that could not be opened yields an empty string, so a missing transmit log shows up as
// zero lines rather than an error.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Matching uses rfind(prefix, 0) == 0, so an empty prefix matches every line; TxLog() callers rely
// on that to split the whole log into lines.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// status is the helper's exit code, or -1 if it did not exit normally; startNs and endNs bracket
// the span from just before fork to just after waitpid.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
    uint64_t startNs = 0;
    uint64_t endNs = 0;
};

// Runs the helper program in `dir` with the simulated libusb in front of its loader path and the
// given TBSIM_* variables (an empty value leaves the variable out).
ChildRun RunChild(const testing_support::TempDir& dir, const std::map<std::string, std::string>& vars, int receiveMs,
                  int card = 0) {
    // Inherited TBSIM_* and LD_LIBRARY_PATH entries are dropped, so a variable set in the test's
    // own environment cannot leak into a case, e.g. the empty TBSIM_ADAPTERS case that expects no
    // adapter.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("TBSIM_", 0) != 0 && std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0)
            env.push_back(*e);
    // This replaces the loader path with the simulated libusb directory alone, which is the only
    // way the helper picks the simulator up.
    env.push_back(std::string("LD_LIBRARY_PATH=") + PORTVANE_BINARY_DIR + "/sim/usb");
    // The empty-value rule is what lets a case leave TBSIM_ADAPTERS or TBSIM_TX_LOG out entirely.
    for (const auto& [name, value] : vars)
        if (!value.empty()) env.push_back(name + "=" + value);
    // These pointers point into the strings in env, which must stay unchanged and alive until
    // execve; both live to the end of this function.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = std::string(PORTVANE_BINARY_DIR) + "/tests/tarnbus_sim_env_child";
    const std::string ms = std::to_string(receiveMs);
    const std::string cardText = std::to_string(card);
    // Output goes to files in the temporary directory, so the parent can simply wait for the child
    // and read both files afterwards.
    const std::string out = (dir.path() / "child.out").string(), err = (dir.path() / "child.err").string();

    ChildRun run;
    run.startNs = MonotonicNs();
    const pid_t pid = fork();
    // In the child, any setup failure calls _exit(127), which skips the atexit handlers and stdio
    // flushing copied from the parent; 127 also differs from the helper's own codes 0 and 2.
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        // The receive time and card number become the helper's argv[1] and argv[2].
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(ms.c_str()),
                        const_cast<char*>(cardText.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        // Reached only if execve failed.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.endNs = MonotonicNs();
    // A child killed by a signal is reported as -1, which no expectation accepts.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Read(out);
    run.err = Read(err);
    return run;
}

class TarnbusSimEnv : public testing::Test {
  protected:
    // Every run gets one adapter, a transmit log and the script, all inside the fixture's
    // directory; each call rewrites the same door.script.
    std::map<std::string, std::string> Vars(const std::string& script) const {
        return {{"TBSIM_ADAPTERS", "1"},
                {"TBSIM_TX_LOG", (dir_.path() / "tx.log").string()},
                {"TBSIM_SCRIPT", dir_.write("door.script", script).string()}};
    }
    std::string TxLog() const { return Read(dir_.path() / "tx.log"); }

    testing_support::TempDir dir_;
};

// The script exercises a comment line, leading blanks, a trailing comment, a blank line, an inject
// with no data bytes and a channel the helper never starts.
TEST_F(TarnbusSimEnv, ScriptedFramesReachTheProgramAndItsTransmissionsAreLogged) {
    const ChildRun run = RunChild(dir_,
                                  Vars("# door position, then one movement\n"
                                       "   at 250 inject 0 0x391 64000000   # opens\n"
                                       "every 100 inject 0 0x391 32000000\n"
                                       "\n"
                                       "at 150 inject 0 0x7FF\n"
                                       "at 150 inject 1 0x392 AB\n"
                                       "at 0 inject 2 0x100 01\n"),
                                  1000);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "tbsim"), std::vector<std::string>{}) << run.err;
    const auto rx = LinesStartingWith(run.out, "rx ");
    // A hex data field becomes one byte per digit pair, so "32000000" arrives as the four bytes 32
    // 00 00 00.
    const auto closed = std::count(rx.begin(), rx.end(), "rx 0 0x391 32 00 00 00");
    // A period of 100 ms over a 1000 ms window gives about ten frames (0, 100, ... 900); the range
    // 5..12 leaves room for start-up delay and timing jitter.
    EXPECT_GE(closed, 5);
    EXPECT_LE(closed, 12);
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "rx 0 0x391 64 00 00 00"), 1);
    // At 250 ms, so after the repeated frame of 0 ms, although its line comes first.
    EXPECT_GE(std::find(rx.begin(), rx.end(), "rx 0 0x391 64 00 00 00") - rx.begin(), 1) << run.out;
    // An inject without data bytes gives an empty frame, printed with no byte fields.
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "rx 0 0x7FF"), 1);
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "rx 1 0x392 AB"), 1);
    // Nothing else arrives: channel 2 was never started, so its action never ran.
    EXPECT_EQ(rx.size(), static_cast<size_t>(closed + 3)) << run.out;
    // Each of the three transmissions reports one frame accepted.
    EXPECT_EQ(LinesStartingWith(run.out, "sent "), std::vector<std::string>{"sent 1 1 1"});

    const auto tx = LinesStartingWith(TxLog(), "");
    // Only the text before each line's final space is compared; the last field is a timestamp
    // checked below.
    const std::vector<std::string> expected = {
        "tx 0 1 0x1F6 0 0 1 01",
        "tx 0 1 0x18DAF110 1 1 12 00 11 22 33 44 55 66 77 88 99 AA BB",
        "tx 0 0 0x123 0 0 2 AA BB",
    };
    ASSERT_EQ(tx.size(), expected.size()) << TxLog();
    // Stamps must not decrease from line to line and must fall between the fork and the end of
    // waitpid.
    uint64_t previous = run.startNs;
    for (size_t i = 0; i < tx.size(); ++i) {
        const size_t last = tx[i].rfind(' ');
        ASSERT_NE(last, std::string::npos) << tx[i];
        EXPECT_EQ(tx[i].substr(0, last), expected[i]);
        const std::string stamp = tx[i].substr(last + 1);
        // Checked first because stoull would accept leading blanks or a sign and ignore trailing
        // junk.
        ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << tx[i];
        const uint64_t ns = std::stoull(stamp);
        EXPECT_GE(ns, previous) << tx[i];
        EXPECT_LE(ns, run.endNs) << tx[i];
        previous = ns;
    }
}

TEST_F(TarnbusSimEnv, ScriptedUnplugCutsTheOpenAdapterOffForGood) {
    // Unplugged after the frames of 0, 50 and 100 ms; plugged back in long before the program
    // stops listening, but its handle is from before, so nothing more reaches it.
    const ChildRun run = RunChild(dir_,
                                  Vars("every 50 inject 0 0x391 01\n"
                                       "at 120 unplug\n"
                                       "at 300 replug\n"),
                                  1000);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "tbsim"), std::vector<std::string>{}) << run.err;
    const auto rx = LinesStartingWith(run.out, "rx ");
    // Frames are due at 0, 50 and 100 ms, before the unplug at 120 ms, so between one and three
    // can arrive depending on start-up timing.
    EXPECT_GE(rx.size(), 1u) << run.out;
    EXPECT_LE(rx.size(), 3u) << run.out;
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "rx 0 0x391 01"), static_cast<long>(rx.size())) << run.out;
    // All three transmissions fail, because the handle stays dead after the replug.
    EXPECT_EQ(LinesStartingWith(run.out, "sent "), std::vector<std::string>{"sent 0 0 0"});
    // The log tells when the adapter went and came back; nothing was transmitted.
    const auto log = LinesStartingWith(TxLog(), "");
    ASSERT_EQ(log.size(), 2u) << TxLog();
    EXPECT_EQ(log[0].rfind("unplug 0 ", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("replug 0 ", 0), 0u) << log[1];
    // "unplug 0 " and "replug 0 " are both 9 characters long, so substr(9) is the stamp on each
    // line.
    EXPECT_LT(std::stoull(log[0].substr(9)), std::stoull(log[1].substr(9)));
}

// A card opens only if its index is below the adapter count: "2" opens card 1, while "1" does not.
// An empty value leaves the variable out, and a value outside 0..32 is reported and treated as no
// adapters.
TEST_F(TarnbusSimEnv, AdaptersComeOnlyFromTheVariable) {
    struct Case {
        std::string adapters;
        int card;
        std::string open;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", 0, "open 0", ""},
        {"1", 1, "open 0", ""},
        {"2", 1, "open 1", ""},
        {"10", 10, "open 0", ""},
        {"x", 0, "open 0", "tbsim: TBSIM_ADAPTERS=x is not 0..32; ignored"},
        {"33", 0, "open 0", "tbsim: TBSIM_ADAPTERS=33 is not 0..32; ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapters + " card " + std::to_string(c.card));
        const ChildRun run = RunChild(dir_, {{"TBSIM_ADAPTERS", c.adapters}}, 0, c.card);
        // The helper exits with 2 when opening or configuring fails, and with 0 otherwise.
        EXPECT_EQ(run.status, c.open == "open 1" ? 0 : 2) << run.err;
        EXPECT_EQ(LinesStartingWith(run.out, "open "), std::vector<std::string>{c.open});
        const auto errors = LinesStartingWith(run.err, "tbsim");
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

TEST_F(TarnbusSimEnv, MalformedScriptLineIsReportedAndTheWholeScriptIgnored) {
    const std::vector<std::string> bad = {
        "at 20 inject 0 0x391 3200000",             // odd number of hex digits
        "at 20 inject 0 0x391 001122334455667788",  // nine bytes
        "every 0 inject 0 0x391 00",                // no period
        "at 20 inject 4 0x391 00",                  // no such channel
        "at 20 inject 0 0x800 00",                  // not an 11-bit identifier
        "at soon inject 0 0x391 00",                // no time
        "at 20 inject 0",                           // no identifier
        "at 20 explode",                            // no such action
        "at 20 unplug 0",                           // unplug takes no channel
        "every 20 replug",                          // plugging happens once
        "sometime 20 inject 0 0x391 00",            // neither at nor every
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        // Without a transmit log, which must not be missed either.
        auto vars = Vars("every 20 inject 0 0x391 01\n" + line + "\n");
        // An empty value makes RunChild leave the variable out.
        vars["TBSIM_TX_LOG"] = "";
        const ChildRun run = RunChild(dir_, vars, 200);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto errors = LinesStartingWith(run.err, "tbsim: ");
        ASSERT_EQ(errors.size(), 1u) << run.err;
        EXPECT_EQ(errors[0].rfind("tbsim: TBSIM_SCRIPT " + vars.at("TBSIM_SCRIPT") + ":2: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find("script ignored"), std::string::npos) << errors[0];
        EXPECT_EQ(LinesStartingWith(run.out, "rx "), std::vector<std::string>{});
        // The adapter itself still works.
        EXPECT_EQ(LinesStartingWith(run.out, "sent "), std::vector<std::string>{"sent 1 1 1"});
    }
}

}  // namespace
