// The asynchronous runtime at the application's end: whatever waits for the event loop is let
// go, so the end itself always comes.

#include "framework/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tessary::framework::Runtime;
using tessary::testing::kHangLimit;

// An event loop that has stopped turning: what is posted to it stays queued until the end
// drops it.
struct StoppedLoop {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Runtime::Job> queued;

    Runtime::MainPoster poster() {
        return [this](Runtime::Job job) {
            std::lock_guard lock(mutex);
            queued.push_back(std::move(job));
            changed.notify_all();
        };
    }
    bool wait_for_posts(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangLimit, [&] { return queued.size() >= count; });
    }
};

// What a task's wait for the event loop came to.
enum class Outcome { Ran, Released };

Outcome wait_for_loop(const Runtime& runtime) {
    try {
        runtime.call_main([] { return 1; });
        return Outcome::Ran;
    } catch (const std::future_error&) {
        return Outcome::Released;
    }
}

// Runs end() on a thread of its own; false when it has not returned within the hang limit (the
// thread is then left behind, stuck, and the process ends without it).
bool ends(const Runtime& runtime) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread([runtime, ended] {
        runtime.end();
        ended->set_value();
    }).detach();
    return done.wait_for(kHangLimit) == std::future_status::ready;
}

TEST(Runtime, EndLetsGoOfATaskWaitingForTheLoopAndEnds) {
    // The step is queued when the application ends (Quit right after a sign-in began): the end
    // drops it, and the task that waits for it is told so instead of waiting for good.
    StoppedLoop loop;
    Runtime runtime(loop.poster());
    std::promise<Outcome> outcome;
    runtime.spawn([&] { outcome.set_value(wait_for_loop(runtime)); });
    ASSERT_TRUE(loop.wait_for_posts(1));
    ASSERT_TRUE(ends(runtime)) << "the end waited for good on a task that waits for the loop";
    EXPECT_EQ(outcome.get_future().get(), Outcome::Released);
    EXPECT_TRUE(runtime.ended());
}

TEST(Runtime, AWaitForTheLoopAfterTheEndIsLetGoAtOnce) {
    StoppedLoop loop;
    Runtime runtime(loop.poster());
    runtime.end();
    auto outcome = std::async(std::launch::async, [&] { return wait_for_loop(runtime); });
    ASSERT_EQ(outcome.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(outcome.get(), Outcome::Released);
    EXPECT_TRUE(loop.queued.empty()) << "nothing reaches a loop after the end";
}

TEST(Runtime, AStepTheLoopRunsAnswersItsValue) {
    StoppedLoop loop;
    Runtime runtime(loop.poster());
    auto value = std::async(std::launch::async, [&] { return runtime.call_main([] { return 42; }); });
    ASSERT_TRUE(loop.wait_for_posts(1));
    std::vector<Runtime::Job> jobs;
    {
        std::lock_guard lock(loop.mutex);
        jobs.swap(loop.queued);
    }
    for (auto& job : jobs) job();
    ASSERT_EQ(value.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(value.get(), 42);
    runtime.end();
}

}  // namespace
