/*
 * Checks a packet channel that carries messages with an optional descriptor, memory shared through
 * such a descriptor, and a timed wait on an atomic word. Both channel ends live in one process
 * here: a region's descriptor is sent from the left end, received at the right one and mapped a
 * second time.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Ipc/Futex.h"
#include "Platform/Ipc/SeqPacketChannel.h"
#include "Platform/Ipc/SharedMemory.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

TEST(SeqPacketChannelTest, MessagesKeepTheirBoundsAndDescriptors) {
    auto [left, right] = SeqPacketChannel::pair();
    auto memory = SharedMemory::create("ipc-test", 4096);
    static_cast<char*>(memory.data())[0] = 'x';
    ASSERT_TRUE(left.send({1, 2, 3}, memory.descriptor()));
    ASSERT_TRUE(left.send({}));

    SeqPacketChannel::Received first, second;
    ASSERT_EQ(right.receive(first, 1s), SeqPacketChannel::Status::message);
    EXPECT_EQ(first.message, (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_GE(first.descriptor, 0);
    const auto mapped = SharedMemory::adopt(first.descriptor, 4096);
    EXPECT_EQ(static_cast<const char*>(mapped.data())[0], 'x') << "the same pages";
    ASSERT_EQ(right.receive(second, 1s), SeqPacketChannel::Status::message);
    // A read of zero bytes on a packet socket looks the same as the peer's end, so the channel has
    // to tell the two apart.
    EXPECT_TRUE(second.message.empty()) << "an empty message is no end";
    EXPECT_LT(second.descriptor, 0);

    EXPECT_EQ(right.receive(second, 10ms), SeqPacketChannel::Status::timedOut);
    // Assigning an empty channel closes the left end: receive then reports closed instead of
    // timing out, and send returns false.
    left = SeqPacketChannel();
    EXPECT_EQ(right.receive(second, 1s), SeqPacketChannel::Status::closed);
    EXPECT_FALSE(right.send({1}));
}

// A message beyond what the socket takes in one packet still arrives whole,
// with the descriptor sent beside it.
TEST(SeqPacketChannelTest, LargeMessagesDoNotDependOnTheSocketBuffer) {
    auto [left, right] = SeqPacketChannel::pair();
    const int small = 32 * 1024;
    setsockopt(left.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(right.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::uint8_t> large(3 * 1024 * 1024);
    // The term i / 4096 shifts the pattern by one per 4096 bytes: byte 0 is 0, byte 4096 is 1.
    // Neighbouring chunks in the wrong order would show.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::uint8_t(i * 7 + i / 4096);
    auto memory = SharedMemory::create("ipc-test", 64);
    // Nobody reads yet, as receive runs later on this same thread, so send must finish without
    // waiting for the reader.
    ASSERT_TRUE(left.send(large, memory.descriptor()));
    SeqPacketChannel::Received received;
    ASSERT_EQ(right.receive(received, 5s), SeqPacketChannel::Status::message);
    EXPECT_EQ(received.message, large);
    EXPECT_GE(received.descriptor, 0);
    if (received.descriptor >= 0) close(received.descriptor);
}

TEST(SeqPacketChannelTest, AWatchedDescriptorEndsTheWait) {
    auto [left, right] = SeqPacketChannel::pair();
    int signal[2];
    ASSERT_EQ(pipe(signal), 0);
    // The byte is left unread, so the pipe stays readable for both receives.
    ASSERT_EQ(write(signal[1], "!", 1), 1);
    SeqPacketChannel::Received received;
    EXPECT_EQ(right.receive(received, 5s, signal[0]), SeqPacketChannel::Status::closed);
    ASSERT_TRUE(left.send({9}));
    EXPECT_EQ(right.receive(received, 5s, signal[0]), SeqPacketChannel::Status::message) << "a ready message comes first";
    close(signal[0]);
    close(signal[1]);
}

TEST(SharedMemoryTest, ARegionSmallerThanAskedIsRefused) {
    auto memory = SharedMemory::create("ipc-test", 100);
    const int copy = dup(memory.descriptor());
    // mmap itself accepts a length past the end of the object, so the refusal has to come from a
    // size check.
    EXPECT_THROW(SharedMemory::adopt(copy, 4096), std::system_error);
}

TEST(FutexTest, WaitsEndOnAWakeOrTheirTimeOut) {
    std::atomic<std::uint32_t> word{0};
    EXPECT_FALSE(Futex::wait(word, 0, std::chrono::microseconds(2000))) << "nobody wakes it";
    EXPECT_TRUE(Futex::wait(word, 1, std::chrono::microseconds(2000))) << "the value differs already";
    std::thread waker([&] {
        // The store must come before the wake: a waiter that starts between the two would
        // otherwise still see 0 and sleep until its time-out.
        word.store(1);
        Futex::wakeAll(word);
    });
    // Woken, or the value changed before the wait began: never a time-out.
    EXPECT_TRUE(Futex::wait(word, 0, std::chrono::microseconds(10'000'000)));
    waker.join();
    EXPECT_EQ(word.load(), 1u);
}

}  // namespace
}  // namespace tarvello
