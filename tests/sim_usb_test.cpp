#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnbus_sim.h"

namespace {

// A test that names an adapter the simulator does not have stops right there, saying which
// control it called with which index, instead of running on with a null adapter.
TEST(SimUsbControlDeathTest, UnknownAdapterEndsTheTestNamingCallAndIndex) {
    tbsim_reset();
    ASSERT_EQ(tbsim_add_adapter(0x04CC, 0x1240), 0);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[] { tbsim_unplug(1); }, "tbsim: tbsim_unplug: no simulated adapter 1\n"},
        {[] { tbsim_tx_count(-1); }, "tbsim: tbsim_tx_count: no simulated adapter -1\n"},
        {[] { tbsim_set_queue_space(2, 1, 1); }, "tbsim: tbsim_set_queue_space: no simulated adapter 2\n"},
        {[] { tbsim_inject_raw(5, "x", 1); }, "tbsim: tbsim_inject_raw: no simulated adapter 5\n"},
        {[] { tbsim_wait_delivered(3, 0); }, "tbsim: tbsim_wait_delivered: no simulated adapter 3\n"},
        {[] { tbsim_wait_tx(4, 1, 0); }, "tbsim: tbsim_wait_tx: no simulated adapter 4\n"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.call(), c.message);
    // The adapter that exists still answers.
    EXPECT_EQ(tbsim_tx_count(0), 0);
    EXPECT_EQ(tbsim_wait_tx(0, 0, 0), 1);
}

}  // namespace
