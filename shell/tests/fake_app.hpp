#pragma once
// An application double for the program's code: a thread that plays the event loop, a window
// service that records every request, and records of events, opened addresses and exits.

#include "framework/app.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessary::config {
PageFiles page_files();
}

namespace tessary::testing {

// An answer's value as the page sees it: bytes as an array of numbers.
inline nlohmann::json answer_json(const framework::AnswerValue& value) {
    if (const auto* bytes = std::get_if<platform::SecretBytes>(&value)) {
        nlohmann::json array = nlohmann::json::array();
        for (const std::uint8_t byte : bytes->view()) array.push_back(byte);
        return array;
    }
    return std::get<nlohmann::json>(value);
}

class FakeMainLoop {
public:
    FakeMainLoop() : thread_([this] { loop(); }) {}
    ~FakeMainLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_all();
    }
    // Runs the job on the loop, after everything posted so far, and waits for it.
    void run(const std::function<void()>& job) {
        std::promise<void> done;
        post([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Waits until everything posted so far has run.
    void drain() {
        run([] {});
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

class FakeApp final : public framework::AppHandle, public framework::WindowService {
public:
    FakeApp() : context_(config::create_context(config::page_files())), runtime_([this](auto job) { loop_.post(std::move(job)); }) {}
    // As the application's end: what comes later for the loop is dropped, running tasks end.
    ~FakeApp() override { runtime_.end(); }

    const config::Context& context() const override { return context_; }
    framework::Runtime& runtime() override { return runtime_; }
    framework::WindowService& windows() override { return *this; }

    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        emitted.push_back({std::string(label), std::string(event), payload});
        return true;
    }
    std::optional<std::string> open_uri(const std::string& uri) override {
        std::lock_guard lock(mutex_);
        opened.push_back(uri);
        return opener_failure;
    }
    void message_dialog(const framework::MessageDialog&, framework::DialogAnswer answer) override { answer(true); }
    std::optional<std::string> build_tray(framework::TrayIconSpec spec) override {
        tray = std::move(spec);
        return std::nullopt;
    }
    std::optional<std::string> default_icon_png() const override { return std::nullopt; }
    void exit(int code) override { exit_codes.push_back(code); }
    void restart() override {}

    bool exists(std::string_view label) override { return record("exists", label) && open.contains(std::string(label)); }
    bool close(std::string_view label) override {
        record("close", label);
        return open.erase(std::string(label)) > 0;
    }
    bool hide(std::string_view label) override { return record("hide", label) && !fail_requests; }
    bool unminimize(std::string_view label) override { return record("unminimize", label) && !fail_requests; }
    bool show(std::string_view label) override { return record("show", label) && !fail_requests; }
    bool focus(std::string_view label) override { return record("focus", label) && !fail_requests; }
    std::optional<std::string> build_remote(const framework::RemoteWindowSpec& spec) override {
        record("build", spec.label);
        if (build_failure) return build_failure;
        open.insert(spec.label);
        built.push_back(spec);
        return std::nullopt;
    }

    struct Emitted {
        std::string label, event;
        nlohmann::json payload;
    };

    void drain() { loop_.drain(); }
    // The number of window-service requests so far, read on the loop thread that records them.
    std::size_t request_count() {
        std::size_t count = 0;
        loop_.run([&] { count = requests.size(); });
        return count;
    }

    // Window-service records: written on the loop thread (or by the test while nothing else
    // runs), read after drain().
    std::vector<std::string> requests;
    std::set<std::string> open;
    std::vector<framework::RemoteWindowSpec> built;
    std::optional<std::string> build_failure;
    bool fail_requests = false;
    std::optional<framework::TrayIconSpec> tray;
    std::vector<int> exit_codes;

    std::mutex mutex_;
    std::vector<Emitted> emitted;
    std::vector<std::string> opened;
    std::optional<std::string> opener_failure;

private:
    bool record(const char* what, std::string_view label) {
        requests.push_back(std::string(what) + " " + std::string(label));
        return true;
    }

    FakeMainLoop loop_;  // declared before the runtime that posts to it
    config::Context context_;
    framework::Runtime runtime_;
};

}  // namespace tessary::testing
