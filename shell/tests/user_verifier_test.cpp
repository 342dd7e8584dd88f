// The check of the person over polkit, against a polkit of the test's own: a service that owns
// org.freedesktop.PolicyKit1 on a bus of the test's own (dbus-run-session's, used as the
// system bus here) and answers yes, no, or nothing at all, as a polkitd stuck in a rule or
// restarting does. The real polkitd is tested by the hello_keyring suite.

#include "hello.hpp"
#include "scripted_key_credential.hpp"
#include "test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using platform::KeyCredentialStatus;
using testing::kHangLimit;

constexpr const char* kAuthorityXml = R"(<node>
  <interface name='org.freedesktop.PolicyKit1.Authority'>
    <method name='EnumerateActions'>
      <arg type='s' direction='in'/>
      <arg type='a(ssssssuuua{ss})' direction='out'/>
    </method>
    <method name='CheckAuthorization'>
      <arg type='(sa{sv})' direction='in'/>
      <arg type='s' direction='in'/>
      <arg type='a{ss}' direction='in'/>
      <arg type='u' direction='in'/>
      <arg type='s' direction='in'/>
      <arg type='(bba{ss})' direction='out'/>
    </method>
    <method name='CancelCheckAuthorization'>
      <arg type='s' direction='in'/>
    </method>
  </interface>
</node>)";

// A polkit of the test's own, served from a thread of its own. It notes every call: the method's
// name, and for the two authorization calls the cancellation id they carry.
class FakePolkit {
public:
    enum class Answers { Yes, No, Nothing };

    explicit FakePolkit(Answers answers) : answers_(answers) {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] { serve(ready); });
        ready.get_future().get();
    }

    ~FakePolkit() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangLimit, [&] { return calls_.size() >= count; });
    }

private:
    void serve(std::promise<void>& ready) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_assert_no_error(error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAuthorityXml, &error);
        g_assert_no_error(error);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/PolicyKit1/Authority", node->interfaces[0],
                                          &vtable, this, nullptr, &error);
        g_assert_no_error(error);
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        g_assert_no_error(error);
        g_variant_unref(owned);
        ready.set_value();

        g_main_loop_run(loop_);

        // Whatever was never answered is answered now, so nothing is left half done.
        for (GDBusMethodInvocation* held : held_) {
            g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.PolicyKit1.Error.Failed", "gone");
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePolkit*>(data);
        std::string call = method;
        if (call == "CheckAuthorization") {
            const gchar* id = nullptr;
            g_variant_get_child(parameters, 4, "&s", &id);
            call += std::string(" ") + id;
        } else if (call == "CancelCheckAuthorization") {
            const gchar* id = nullptr;
            g_variant_get_child(parameters, 0, "&s", &id);
            call += std::string(" ") + id;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
            self->changed_.notify_all();
        }
        if (self->answers_ == Answers::Nothing) {
            self->held_.push_back(invocation);
            return;
        }
        const bool yes = self->answers_ == Answers::Yes;
        if (call == "EnumerateActions") {
            GVariantBuilder actions;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("a(ssssssuuua{ss})"));
            if (yes) {
                g_variant_builder_add(&actions, "(ssssssuuu@a{ss})", platform::kUnlockAction.data(), "", "", "", "", "",
                                      3u, 3u, 3u, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssuuua{ss}))", &actions));
        } else if (call.rfind("CheckAuthorization", 0) == 0) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("((bb@a{ss}))", yes, FALSE, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    Answers answers_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // the service thread's own
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class PolkitCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(bus, nullptr) << "run this suite inside dbus-run-session";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
    }

    // Runs `body` on a thread of its own; its value, or nothing when it has not answered
    // within the hang limit (the thread is then left behind).
    template <class F>
    static auto answer_of(F body) -> std::optional<decltype(body())> {
        auto result = std::make_shared<std::promise<decltype(body())>>();
        auto future = result->get_future();
        std::thread([body = std::move(body), result] { result->set_value(body()); }).detach();
        if (future.wait_for(kHangLimit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

TEST_F(PolkitCheck, AWorkingPolkitIsAskedForTheProgramsActionAndItsAnswerCounts) {
    for (const auto answers : {FakePolkit::Answers::Yes, FakePolkit::Answers::No}) {
        const bool yes = answers == FakePolkit::Answers::Yes;
        SCOPED_TRACE(yes ? "yes" : "no");
        FakePolkit polkit(answers);
        const auto verifier = platform::make_user_verifier();
        EXPECT_EQ(verifier->is_available(), yes);
        EXPECT_EQ(verifier->request_verification(), yes ? KeyCredentialStatus::Success : KeyCredentialStatus::UserCanceled);
        EXPECT_EQ(polkit.calls(), (std::vector<std::string>{"EnumerateActions", "CheckAuthorization tessary-1"}));
    }
}

// A polkit that takes every question and never answers, as one stuck in a rule: Windows Hello
// reads as not there, and a signature as canceled once the person's time is up; the question is
// taken back, and the next signature is asked for again (nothing was left holding on).
TEST_F(PolkitCheck, APolkitThatNeverAnswersLeavesNeitherCommandWaiting) {
    FakePolkit polkit(FakePolkit::Answers::Nothing);
    platform::VerifierLimits limits;
    limits.verification = std::chrono::seconds(1);  // the person's five minutes, shortened
    const std::shared_ptr<platform::UserVerifier> verifier = platform::make_user_verifier(platform::kUnlockAction, limits);
    const auto manager = std::make_shared<testing::ScriptedKeyCredentialManager>();
    manager->open_answer = testing::ScriptedAnswer{};  // a key is there to use
    const auto sign = [=] { return std::get<std::string>(hello_sign_blocking(*manager, *verifier, false, [] {})); };

    EXPECT_EQ(answer_of([=] { return hello_available_blocking(*manager, *verifier); }), false);
    EXPECT_EQ(answer_of(sign), "canceled");
    EXPECT_EQ(answer_of(sign), "canceled");
    // Each question comes on a connection of its own, so polkit may hear them in either order.
    ASSERT_TRUE(polkit.wait_for_calls(5));
    auto calls = polkit.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"CancelCheckAuthorization tessary-1", "CancelCheckAuthorization tessary-2",
                                               "CheckAuthorization tessary-1", "CheckAuthorization tessary-2",
                                               "EnumerateActions"}));
}

// The program ends, or the key is being forgotten, while the person is still asked: the check
// ends canceled at once, and its question is taken back before cancel() returns.
TEST_F(PolkitCheck, CancelEndsACheckThatWaitsForThePerson) {
    FakePolkit polkit(FakePolkit::Answers::Nothing);
    const std::shared_ptr<platform::UserVerifier> verifier = platform::make_user_verifier();
    auto check = std::async(std::launch::async, [=] { return verifier->request_verification(); });
    ASSERT_TRUE(polkit.wait_for_calls(1));
    verifier->cancel();
    ASSERT_EQ(check.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(check.get(), KeyCredentialStatus::UserCanceled);
    ASSERT_TRUE(polkit.wait_for_calls(2));
    EXPECT_EQ(polkit.calls(), (std::vector<std::string>{"CheckAuthorization tessary-1", "CancelCheckAuthorization tessary-1"}));

    // Nothing waits: cancel() returns at once, and later checks are asked as usual.
    verifier->cancel();
    auto next = std::async(std::launch::async, [=] { return verifier->request_verification(); });
    ASSERT_TRUE(polkit.wait_for_calls(3));
    EXPECT_EQ(polkit.calls().back(), "CheckAuthorization tessary-2");
    verifier->cancel();
    EXPECT_EQ(next.get(), KeyCredentialStatus::UserCanceled);
}

// The check of this desktop, noting in a key double's call list each time it has been canceled:
// a test then knows that forgetting has begun.
class NotedCancel final : public platform::UserVerifier {
public:
    NotedCancel(std::unique_ptr<platform::UserVerifier> inner, testing::ScriptedKeyCredentialManager& calls)
        : inner_(std::move(inner)), calls_(calls) {}
    bool is_available() override { return inner_->is_available(); }
    using platform::UserVerifier::request_verification;
    KeyCredentialStatus request_verification(const std::function<bool()>& wanted) override {
        return inner_->request_verification(wanted);
    }
    void cancel() override {
        inner_->cancel();
        calls_.note("canceled");
    }

private:
    std::unique_ptr<platform::UserVerifier> inner_;
    testing::ScriptedKeyCredentialManager& calls_;
};

// Turning Windows Hello off while signatures are on their way to the key. The person never
// answers here: a check that reached polkit would hold forgetting up to the person's limit
// (shortened, so that such a fault shows in seconds rather than minutes). Once forgetting has
// begun, no signature asks anyone: each answers "canceled", and polkit hears of none but the
// one that already waited for the person, whose question is taken back.
class ForgetBesideSignatures : public PolkitCheck {
protected:
    ForgetBesideSignatures() {
        manager->open_answer = testing::ScriptedAnswer{};  // the key is there, before and after
        platform::VerifierLimits limits;
        limits.verification = std::chrono::seconds(30);
        verifier = std::make_shared<NotedCancel>(platform::make_user_verifier(platform::kUnlockAction, limits), *manager);
    }
    // `thread`, when given, names the thread the signature runs on.
    std::future<std::string> sign(std::atomic<pid_t>* thread = nullptr) {
        return std::async(std::launch::async, [manager = manager, verifier = verifier, thread] {
            if (thread != nullptr) *thread = ::gettid();
            return std::get<std::string>(hello_sign_blocking(*manager, *verifier, false, [] {}));
        });
    }
    // Until the thread sleeps: for a signature started just before, it waits for the key.
    static bool wait_until_asleep(const std::atomic<pid_t>& thread) {
        const auto asleep = [&] {
            if (thread == 0) return false;
            std::ifstream stat("/proc/self/task/" + std::to_string(thread.load()) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto name_end = line.rfind(')');
            return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
        };
        const auto limit = std::chrono::steady_clock::now() + kHangLimit;
        while (!asleep()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::future<void> forget() {
        return std::async(std::launch::async, [manager = manager, verifier = verifier] {
            hello_forget_blocking(*manager, *verifier);
        });
    }
    std::shared_ptr<testing::ScriptedKeyCredentialManager> manager = std::make_shared<testing::ScriptedKeyCredentialManager>();
    std::shared_ptr<platform::UserVerifier> verifier;
};

// The signature holds the key while the keyring looks it up, and only then would ask.
TEST_F(ForgetBesideSignatures, TheOneThatHoldsTheKeyDuringItsLookUpAsksNobody) {
    FakePolkit polkit(FakePolkit::Answers::Nothing);
    manager->hold_open = true;
    auto signing = sign();
    ASSERT_TRUE(manager->wait_for_call("open Tessary", 1));
    auto forgetting = forget();
    ASSERT_TRUE(manager->wait_for_call("canceled", 1));
    manager->release_open();
    ASSERT_EQ(forgetting.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(signing.get(), "canceled");
    EXPECT_EQ(manager->calls().back(), "remove Tessary");
    EXPECT_EQ(polkit.calls(), std::vector<std::string>{}) << "nobody is asked";
}

// One signature waits for the person, a second one waits for the key behind it. Which of the
// second and forgetting takes the key first is the scheduler's choice: a few rounds.
TEST_F(ForgetBesideSignatures, TheOneQueuedBehindAWaitingCheckAsksNobody) {
    FakePolkit polkit(FakePolkit::Answers::Nothing);
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = "tessary-" + std::to_string(round);
        auto first = sign();
        ASSERT_TRUE(polkit.wait_for_calls(2 * round - 1));
        ASSERT_EQ(polkit.calls().back(), "CheckAuthorization " + id);
        std::atomic<pid_t> queued{0};
        auto second = sign(&queued);
        ASSERT_TRUE(wait_until_asleep(queued));
        auto forgetting = forget();
        ASSERT_EQ(forgetting.wait_for(kHangLimit), std::future_status::ready);
        EXPECT_EQ(first.get(), "canceled");
        EXPECT_EQ(second.get(), "canceled");
        ASSERT_TRUE(polkit.wait_for_calls(2 * round));
        const auto calls = polkit.calls();
        ASSERT_EQ(calls.size(), 2u * round) << "only the first signature's question, then its taking back";
        EXPECT_EQ(calls.back(), "CancelCheckAuthorization " + id);
    }
}

}  // namespace
}  // namespace tessary
