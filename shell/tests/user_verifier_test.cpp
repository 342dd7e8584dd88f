// The check of the person over polkit, against a polkit of the test's own: a service that owns
// org.freedesktop.PolicyKit1 on a bus of the test's own (dbus-run-session's, used as the
// system bus here) and answers yes, no, or nothing at all, as a polkitd stuck in a rule or
// restarting does. The real polkitd is tested by the hello_keyring suite.

#include "hello.hpp"
#include "scripted_key_credential.hpp"
#include "test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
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

}  // namespace
}  // namespace tessary
