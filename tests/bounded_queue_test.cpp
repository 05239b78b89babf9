// The queue between pipeline threads: blocking on both sides, order, closing.
#include "bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using vys::BoundedQueue;

// Gives the other thread time to reach its wait; a late thread only makes the
// test pass without exercising the wake-up, never fail.
void letOtherThreadBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(BoundedQueueTest, ConsumerWaitingOnEmptyQueueIsWokenByPush) {
    BoundedQueue<int> queue(2);
    std::optional<int> popped;
    std::thread consumer([&] { popped = queue.pop(); });
    letOtherThreadBlock();
    EXPECT_TRUE(queue.push(7));
    consumer.join();
    EXPECT_EQ(popped, 7);
}

TEST(BoundedQueueTest, FullQueueBlocksProducerUntilPopKeepingOrder) {
    BoundedQueue<int> queue(1);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(queue.push(int(i)));
            ++pushed;
        }
    });
    letOtherThreadBlock();
    EXPECT_LE(pushed, 1);  // the second push waits for room
    std::vector<int> received;
    for (int i = 0; i < 50; ++i) received.push_back(*queue.pop());
    producer.join();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[std::size_t(i)], i);
}

TEST(BoundedQueueTest, CloseDeliversWhatIsQueuedDiscardDoesNot) {
    BoundedQueue<int> kept(3);
    kept.push(1);
    kept.push(2);
    kept.close();
    EXPECT_FALSE(kept.push(3));
    EXPECT_EQ(kept.pop(), 1);
    EXPECT_EQ(kept.pop(), 2);
    EXPECT_EQ(kept.pop(), std::nullopt);

    BoundedQueue<int> dropped(3);
    dropped.push(1);
    dropped.closeAndDiscard();
    EXPECT_EQ(dropped.pop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesBlockedProducerAndConsumer) {
    BoundedQueue<int> full(1);
    full.push(1);
    std::thread producer([&] { EXPECT_FALSE(full.push(2)); });
    BoundedQueue<int> empty(1);
    std::thread consumer([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
    letOtherThreadBlock();
    full.closeAndDiscard();
    empty.close();
    producer.join();
    consumer.join();
}

}  // namespace
