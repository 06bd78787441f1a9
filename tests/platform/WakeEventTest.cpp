#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <ctime>

#include "platform/Threads.hpp"
#include "platform/WakeEvent.hpp"

using namespace std::chrono_literals;

namespace {

std::atomic<Platform::WakeEvent*> signalTarget{nullptr};

void notifyFromHandler(int) {
    if (Platform::WakeEvent* wake = signalTarget.load()) {
        wake->notify();
    }
}

}  // namespace

TEST(WakeEvent, ANotifyIsKeptUntilTheNextWaitAndConsumedByIt) {
    Platform::WakeEvent wake;
    EXPECT_FALSE(wake.waitFor(0ns));
    EXPECT_FALSE(wake.waitFor(1ms));
    // Several notifies before a wait end that one wait only.
    wake.notify();
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.waitFor(0ns));
    EXPECT_FALSE(wake.waitFor(0ns));
    wake.notify();
    EXPECT_TRUE(wake.waitFor(-5s));
    EXPECT_FALSE(wake.waitFor(1ms));
}

TEST(WakeEvent, ALongWaitEndsWhenAnotherThreadNotifies) {
    Platform::WakeEvent wake;
    std::atomic<bool> woken{false};
    std::thread sleeper([&] { woken = wake.waitFor(std::chrono::hours(1000000)); });
    // The wait may start before or after the notify: either way it must end.
    std::this_thread::sleep_for(20ms);
    wake.notify();
    sleeper.join();
    EXPECT_TRUE(woken.load());
}

TEST(WakeEvent, ASignalHandlerCanWakeASleepingThread) {
    Platform::WakeEvent wake;
    signalTarget.store(&wake);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = notifyFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    std::atomic<bool> woken{false};
    std::thread sleeper([&] { woken = wake.waitFor(std::chrono::hours(1)); });
    std::this_thread::sleep_for(20ms);
    // Delivered on the sleeping thread itself, whose wait is interrupted.
    pthread_kill(sleeper.native_handle(), SIGUSR2);
    sleeper.join();
    sigaction(SIGUSR2, &previous, nullptr);
    signalTarget.store(nullptr);
    EXPECT_TRUE(woken.load());
}

TEST(WakeEvent, AStepOfTheRealTimeClockWakesAWaitThatAsksForIt) {
    Platform::WakeEvent stepped(true);
    Platform::WakeEvent plain;
    EXPECT_FALSE(stepped.waitFor(1ms));
    // Setting the clock to what it reads is a step of a few microseconds back,
    // harmless to the host; only a process allowed to set the clock may try.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        GTEST_SKIP() << "not allowed to set the clock";
    }
    EXPECT_TRUE(stepped.waitFor(std::chrono::hours(1)));
    EXPECT_FALSE(plain.waitFor(1ms));
    // Watched again after waking: a second step wakes the next wait too.
    EXPECT_FALSE(stepped.waitFor(1ms));
    clock_gettime(CLOCK_REALTIME, &now);
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
    EXPECT_TRUE(stepped.waitFor(std::chrono::hours(1)));
}

TEST(ThreadNames, AreCutToWhatTheSystemKeepsAndGivenBackByTheScopedName) {
    std::string seen;
    std::string inner;
    std::string after;
    std::thread worker([&] {
        Platform::nameThisThread("worker");
        {
            const Platform::ScopedThreadName naming("a-name-longer-than-fifteen-bytes");
            seen = Platform::thisThreadName();
            // A thread started meanwhile takes the name over.
            std::thread([&] { inner = Platform::thisThreadName(); }).join();
        }
        after = Platform::thisThreadName();
    });
    worker.join();
    EXPECT_EQ(seen, "a-name-longer-t");
    EXPECT_EQ(inner, "a-name-longer-t");
    EXPECT_EQ(after, "worker");
}
