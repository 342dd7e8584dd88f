#pragma once
// The asynchronous runtime shared by every command: a task pool for command tasks, two blocking
// pools for bodies that wait on the system synchronously, and posting work to the main thread
// (the event loop), where everything that touches GTK or WebKit and every reply must run.
//
//   spawn(fn)            run fn on the task pool
//   spawn_blocking(fn)   run fn on the blocking pool: synchronous calls that answer by themselves
//   spawn_waiting(fn)    run fn on the waiting pool: bodies that may wait on a person or the network
//   post_main(fn)        queue fn on the main thread and return at once
//   call_main(fn)        from a pool thread: run fn on the main thread and wait for its value
//   end()                the application has ended: nothing more reaches the main thread
//
// How the pools are split and sized, so that no command waits behind another that cannot end
// soon: a command's task only reads its arguments, takes one short step on the event loop
// (link_start) or hands its body to a blocking pool, so task threads are never held for long
// and a few suffice. Bodies that may wait on a person (a key credential prompt, a locked keyring
// asking to be opened) or on the network (an update check and its download) run on the waiting
// pool and answer from there, holding no task thread; short synchronous bodies (is the key
// credential service there?) have the blocking pool to themselves. So however many prompts and
// downloads are open, link_start and hello_available find their own threads. The waiting pool
// (16 threads) is larger than the number of such commands the page has in flight at once: key
// credential prompts run one at a time and update checks are single flight, so a second request
// of either kind gets a thread of its own and reaches its quick answer (a check already running
// resolves at once). Every pool starts a thread whenever a job would otherwise wait while the
// pool may still grow.
//
// Copies of a Runtime are handles to the same runtime; a thread that may outlive the
// application holds one instead of the application. Pool threads start on first use, so a
// program that never runs a command pays for none.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace tessary::framework {

// Up to a fixed number of threads, started as jobs arrive, taking jobs in order. Threads are
// detached: a process that exits while a job waits (say, on a prompt) is not held up by it.
class ThreadPool {
public:
    enum class Kind { Task, Blocking };

    ThreadPool(Kind kind, std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Never leaves a job queued while fewer threads than the most run and none is free for it.
    void submit(std::function<void()> job);
    // Drops the jobs that have not started and every later one; each thread ends after its
    // present job. With `wait`, returns only once no job runs any more.
    void stop(bool wait);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

class Runtime {
public:
    using Job = std::function<void()>;
    // Queues a job on the main thread. The GTK program uses the default GLib main context; tests
    // may give a loop of their own.
    using MainPoster = std::function<void(Job)>;

    // Most threads of each pool.
    static constexpr std::size_t kTaskThreads = 4;
    static constexpr std::size_t kBlockingThreads = 4;
    static constexpr std::size_t kWaitingThreads = 16;

    explicit Runtime(MainPoster poster);

    void spawn(Job job) const;
    void spawn_blocking(Job job) const;
    void spawn_waiting(Job job) const;

    // Dropped once the runtime has ended.
    void post_main(Job job) const;

    // Must not be called on the main thread itself (it would wait for itself). Throws
    // std::future_error when the runtime ends before the job has run.
    template <class F>
    auto call_main(F fn) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        // The queued job is the task's only owner: when the end drops the job (or a post after
        // the end never queues it), the task goes with it and breaks its promise, which ends
        // the wait below. A second owner here would keep that promise alive, and the end,
        // which waits for the task threads, would wait for good.
        post_main([task = std::move(task)] { (*task)(); });
        return future.get();
    }

    // Called on the main thread when the application ends, before it is freed. Work queued for
    // the main thread and jobs not yet started are dropped, as is everything posted later; the
    // task pool's running jobs are waited for (they are short, and a wait of theirs for the
    // main thread now fails at once), so a task may use the application it was started from.
    // The blocking pools' jobs are not waited for: they must not use the application.
    void end() const;
    bool ended() const;

    // Which pool, if any, runs the calling thread (both blocking pools count as blocking).
    static bool on_task_thread();
    static bool on_blocking_thread();

    // The GLib default main context as the main thread (for the real program).
    static MainPoster glib_main_poster();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// The text a failed task reports: the exception's message, or a fixed text for anything else.
std::string failure_text(const std::exception_ptr& error);

}  // namespace tessary::framework
