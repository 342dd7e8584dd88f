#include "runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessary::framework {

namespace {
thread_local ThreadPool::Kind* current_kind = nullptr;
ThreadPool::Kind task_kind = ThreadPool::Kind::Task;
ThreadPool::Kind blocking_kind = ThreadPool::Kind::Blocking;
}  // namespace

struct ThreadPool::Shared {
    ThreadPool::Kind* kind = nullptr;
    std::size_t max_threads = 1;
    std::mutex mutex;
    std::condition_variable ready;     // a job to take, or the stop
    std::condition_variable finished;  // a job has ended
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;     // waiting for a job, including those woken and not yet running
    std::size_t running = 0;  // running a job
    bool stopping = false;

    void work() {
        current_kind = kind;
        std::unique_lock lock(mutex);
        while (true) {
            ++idle;
            ready.wait(lock, [&] { return stopping || !jobs.empty(); });
            --idle;
            if (stopping) {
                --threads;
                return;
            }
            auto next = std::move(jobs.front());
            jobs.pop_front();
            ++running;
            lock.unlock();
            try {
                next();
            } catch (...) {
                // A job reports its own failures; one that escapes must not end the worker.
            }
            next = nullptr;  // what the job holds goes before the lock is taken again
            lock.lock();
            --running;
            finished.notify_all();
        }
    }
};

ThreadPool::ThreadPool(Kind kind, std::size_t threads) : shared_(std::make_shared<Shared>()) {
    shared_->kind = kind == Kind::Task ? &task_kind : &blocking_kind;
    shared_->max_threads = std::max<std::size_t>(threads, 1);
}

ThreadPool::~ThreadPool() { stop(false); }

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) {
        lock.unlock();
        return;  // the job is dropped here, outside the lock
    }
    shared_->jobs.push_back(std::move(job));
    if (shared_->idle > 0) shared_->ready.notify_one();
    // Each idle thread takes one queued job. Idle threads alone are not enough to count on: two
    // jobs submitted back to back would both count the same idle thread, and the second would
    // wait for the first to end. So a thread starts whenever more jobs wait than threads are
    // idle, while the pool may still grow.
    if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->max_threads) {
        ++shared_->threads;
        std::thread([shared = shared_] { shared->work(); }).detach();
    }
}

void ThreadPool::stop(bool wait) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped.swap(shared_->jobs);
        shared_->ready.notify_all();
    }
    dropped.clear();
    if (!wait) return;
    std::unique_lock lock(shared_->mutex);
    shared_->finished.wait(lock, [&] { return shared_->running == 0; });
}

struct Runtime::Core {
    explicit Core(MainPoster main_poster)
        : poster(std::move(main_poster)),
          tasks(ThreadPool::Kind::Task, kTaskThreads),
          blocking(ThreadPool::Kind::Blocking, kBlockingThreads),
          waiting(ThreadPool::Kind::Blocking, kWaitingThreads) {}

    MainPoster poster;
    ThreadPool tasks;
    ThreadPool blocking;
    ThreadPool waiting;
    std::mutex mutex;
    bool ended = false;
    std::uint64_t last_id = 0;
    // Posted to the main thread and not run yet; what the application's end drops.
    std::map<std::uint64_t, Job> queued;
};

Runtime::Runtime(MainPoster poster) : core_(std::make_shared<Core>(std::move(poster))) {}

void Runtime::spawn(Job job) const { core_->tasks.submit(std::move(job)); }
void Runtime::spawn_blocking(Job job) const { core_->blocking.submit(std::move(job)); }
void Runtime::spawn_waiting(Job job) const { core_->waiting.submit(std::move(job)); }

void Runtime::post_main(Job job) const {
    std::unique_lock lock(core_->mutex);
    if (core_->ended) {
        lock.unlock();
        return;
    }
    const std::uint64_t id = ++core_->last_id;
    core_->queued.emplace(id, std::move(job));
    // Posted under the lock, so that once end() has it, no post is half done: the poster may
    // belong to a loop that ends with the application.
    core_->poster([core = core_, id] {
        Job next;
        {
            std::lock_guard guard(core->mutex);
            const auto found = core->queued.find(id);
            if (found == core->queued.end()) return;  // dropped by the application's end
            next = std::move(found->second);
            core->queued.erase(found);
        }
        next();
    });
}

void Runtime::end() const {
    std::map<std::uint64_t, Job> dropped;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ended) return;
        core_->ended = true;
        dropped.swap(core_->queued);
    }
    dropped.clear();  // a call_main waiting for one of these fails now
    core_->blocking.stop(false);
    core_->waiting.stop(false);
    core_->tasks.stop(true);
}

bool Runtime::ended() const {
    std::lock_guard lock(core_->mutex);
    return core_->ended;
}

bool Runtime::on_task_thread() { return current_kind == &task_kind; }
bool Runtime::on_blocking_thread() { return current_kind == &blocking_kind; }

Runtime::MainPoster Runtime::glib_main_poster() {
    return [](Job job) {
        auto* boxed = new Job(std::move(job));
        // Always queued, also from the main thread itself, so posted work never runs re-entrantly
        // inside the handler that posted it.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<Job*>(data); });
    };
}

std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The task failed.";
    }
}

}  // namespace tessary::framework
