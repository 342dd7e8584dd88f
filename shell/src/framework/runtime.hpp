#pragma once
// The asynchronous runtime shared by every command: a task pool for command bodies, a blocking
// pool for bodies that wait on the system synchronously, and posting work to the main thread
// (the event loop), where everything that touches GTK or WebKit and every reply must run.
//
//   spawn(fn)            run fn on the task pool
//   spawn_blocking(fn)   run fn on the blocking pool; a std::future carries its value or exception
//   post_main(fn)        queue fn on the main thread and return at once
//   call_main(fn)        from a pool thread: run fn on the main thread and wait for its value
//
// Pool threads start on first use, so a program that never runs a command pays for none.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessary::framework {

// A fixed number of threads, started lazily, taking jobs in order. Threads are detached: a
// process that exits while a job waits (say, on a prompt) is not held up by it.
class ThreadPool {
public:
    enum class Kind { Task, Blocking };

    ThreadPool(Kind kind, std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Kind kind_;
    std::size_t max_threads_;
};

class Runtime {
public:
    using Job = std::function<void()>;
    // Queues a job on the main thread. The GTK program uses the default GLib main context; tests
    // may give a loop of their own.
    using MainPoster = std::function<void(Job)>;

    explicit Runtime(MainPoster poster, std::size_t task_threads = 2, std::size_t blocking_threads = 4);

    void spawn(Job job) { tasks_.submit(std::move(job)); }

    template <class F>
    auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        blocking_.submit([task] { (*task)(); });
        return future;
    }

    void post_main(Job job) const { poster_(std::move(job)); }

    // Must not be called on the main thread itself (it would wait for itself).
    template <class F>
    auto call_main(F fn) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        poster_([task] { (*task)(); });
        return future.get();
    }

    // Which pool, if any, runs the calling thread.
    static bool on_task_thread();
    static bool on_blocking_thread();

    // The GLib default main context as the main thread (for the real program).
    static MainPoster glib_main_poster();

private:
    MainPoster poster_;
    ThreadPool tasks_;
    ThreadPool blocking_;
};

// The text a failed task reports: the exception's message, or a fixed text for anything else.
std::string failure_text(const std::exception_ptr& error);

}  // namespace tessary::framework
