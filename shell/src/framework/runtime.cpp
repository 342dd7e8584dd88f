#include "runtime.hpp"

#include <glib.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace tessary::framework {

namespace {
thread_local ThreadPool::Kind* current_kind = nullptr;
ThreadPool::Kind task_kind = ThreadPool::Kind::Task;
ThreadPool::Kind blocking_kind = ThreadPool::Kind::Blocking;
}  // namespace

struct ThreadPool::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

ThreadPool::ThreadPool(Kind kind, std::size_t threads)
    : shared_(std::make_shared<Shared>()), kind_(kind), max_threads_(threads == 0 ? 1 : threads) {}

ThreadPool::~ThreadPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->ready.notify_all();
}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    if (shared_->idle == 0 && shared_->threads < max_threads_) {
        ++shared_->threads;
        ThreadPool::Kind* kind = kind_ == Kind::Task ? &task_kind : &blocking_kind;
        std::thread([shared = shared_, kind] {
            current_kind = kind;
            std::unique_lock worker_lock(shared->mutex);
            while (true) {
                ++shared->idle;
                shared->ready.wait(worker_lock, [&] { return shared->stopping || !shared->jobs.empty(); });
                --shared->idle;
                if (shared->jobs.empty()) return;  // stopping with nothing left to do
                auto next = std::move(shared->jobs.front());
                shared->jobs.pop_front();
                worker_lock.unlock();
                try {
                    next();
                } catch (...) {
                    // A job reports its own failures; one that escapes must not end the worker.
                }
                next = nullptr;
                worker_lock.lock();
            }
        }).detach();
    } else {
        shared_->ready.notify_one();
    }
}

Runtime::Runtime(MainPoster poster, std::size_t task_threads, std::size_t blocking_threads)
    : poster_(std::move(poster)),
      tasks_(ThreadPool::Kind::Task, task_threads),
      blocking_(ThreadPool::Kind::Blocking, blocking_threads) {}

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
