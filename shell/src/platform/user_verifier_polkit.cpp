// The user check over polkit: the action of the program's own policy file (every default
// `auth_self`, never kept), checked for this process with interaction allowed, so the
// desktop's authentication agent asks the person on every use.
//
// GDBus calls to org.freedesktop.PolicyKit1.Authority on a system-bus connection of our own per
// check: the shared connection GLib hands out ends the whole process when the bus goes away. The
// subject is that connection's unique name: polkit learns the process and its user from the bus
// daemon, which has them from the kernel, rather than from a process id that could name another
// process by the time it is read.
//
// Nothing here waits without a limit (VerifierLimits says how long and why). Each check runs its
// calls on a main context of its own, which the calling thread turns while it waits; the limit is
// a timer on that context, and it and cancel() end the wait the same way, through the check's
// cancellable. A question that ends unanswered is taken back from polkit, so the agent's prompt
// goes with it.

#include "user_verifier.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessary::platform {

namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

constexpr const char* kNoAgent =
    "Windows Hello can't ask for your password: no authentication agent is running. Unlock with your Elvane password.";

// Turns a GError (taken over and freed) into a failure with polkit's or the bus's own words.
[[noreturn]] void fail(GError* error) {
    if (error == nullptr) throw KeyCredentialFailure("");
    g_dbus_error_strip_remote_error(error);
    const std::string message = error->message != nullptr ? error->message : "";
    const auto code = static_cast<std::uint32_t>(error->code);
    g_error_free(error);
    throw KeyCredentialFailure(message, code);
}

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One check's conversation with polkit, on the calling thread, ended by its limit or by its
// cancellable, whichever comes first.
class Exchange {
public:
    Exchange(GCancellable* cancellable, std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(G_CANCELLABLE(g_object_ref(cancellable))) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
        g_source_set_callback(
            timer_,
            [](gpointer data) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(data));
                return G_SOURCE_REMOVE;
            },
            cancellable_, nullptr);
        g_source_attach(timer_, context_);
    }

    ~Exchange() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_source_destroy(timer_);
        g_source_unref(timer_);
        // What the closed calls still have queued here runs now, on this context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The limit has passed or the check was canceled.
    [[nodiscard]] bool ended() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

    GDBusConnection* connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
        if (address == nullptr) fail(error);
        GAsyncResult* result = nullptr;
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable_, keep_result, &result);
        g_free(address);
        wait_for(result);
        connection_ = g_dbus_connection_new_for_address_finish(result, &error);
        g_object_unref(result);
        if (connection_ == nullptr) fail(error);
        return connection_;
    }

    Variant call(const char* method, GVariant* parameters, const char* reply_type) {
        GAsyncResult* result = nullptr;
        // The exchange's own limit ends the call; the bus's default one is not used.
        g_dbus_connection_call(connection_, kAuthorityName, kAuthorityPath, kAuthorityInterface, method, parameters,
                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable_, keep_result,
                               &result);
        wait_for(result);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(connection_, result, &error);
        g_object_unref(result);
        if (reply == nullptr) fail(error);
        return Variant(reply);
    }

    // Takes the question with this id back: polkit ends the agent's prompt for it. Sent without
    // waiting for an answer, since a polkit that answers nothing would hold this up as well.
    void withdraw(const std::string& cancellation_id) {
        if (connection_ == nullptr) return;
        GDBusMessage* message =
            g_dbus_message_new_method_call(kAuthorityName, kAuthorityPath, kAuthorityInterface, "CancelCheckAuthorization");
        g_dbus_message_set_body(message, g_variant_new("(s)", cancellation_id.c_str()));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    static void keep_result(GObject*, GAsyncResult* result, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
    }

    // Every operation here completes, at the latest as canceled once the limit has passed.
    void wait_for(GAsyncResult*& result) {
        while (result == nullptr) g_main_context_iteration(context_, TRUE);
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

class PolkitUserVerifier final : public UserVerifier {
public:
    PolkitUserVerifier(std::string_view action, VerifierLimits limits) : action_(action), limits_(limits) {}

    // Polkit is reachable (started on demand, as the system bus does) and knows the action,
    // that is, the policy file is installed.
    bool is_available() override {
        const std::unique_ptr<GCancellable, decltype(&g_object_unref)> unanswered(g_cancellable_new(), g_object_unref);
        Exchange exchange(unanswered.get(), limits_.availability);
        exchange.connect();
        const auto reply = exchange.call("EnumerateActions", g_variant_new("(s)", ""), "(a(ssssssuuua{ss}))");
        Variant actions(g_variant_get_child_value(reply.get(), 0));
        const gsize count = g_variant_n_children(actions.get());
        for (gsize i = 0; i < count; ++i) {
            Variant description(g_variant_get_child_value(actions.get(), i));
            const gchar* id = nullptr;
            g_variant_get_child(description.get(), 0, "&s", &id);
            if (id != nullptr && action_ == id) return true;
        }
        return false;
    }

    KeyCredentialStatus request_verification(const std::function<bool()>& wanted) override {
        const Check check(*this);
        // Known to cancel() from here on: a cancel that came before this point already made
        // `wanted` false.
        if (!wanted()) return KeyCredentialStatus::UserCanceled;
        Exchange exchange(check.cancellable(), limits_.verification);
        // Names this question for polkit, so that it can be taken back.
        const std::string cancellation_id = "tessary-" + std::to_string(++last_question_);
        try {
            GDBusConnection* connection = exchange.connect();
            GVariantBuilder subject_details;
            g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&subject_details, "{sv}", "name",
                                  g_variant_new_string(g_dbus_connection_get_unique_name(connection)));
            GVariantBuilder details;
            g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
            GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details,
                                                 action_.c_str(), &details, kAllowUserInteraction,
                                                 cancellation_id.c_str());
            const auto reply = exchange.call("CheckAuthorization", parameters, "((bba{ss}))");
            gboolean authorized = FALSE;
            gboolean challenge = FALSE;
            g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, nullptr);
            if (authorized) return KeyCredentialStatus::Success;
            // With interaction allowed, a challenge left standing means no agent could put it to
            // the person.
            if (challenge) throw KeyCredentialFailure(kNoAgent);
            return KeyCredentialStatus::UserCanceled;
        } catch (const KeyCredentialFailure&) {
            if (!exchange.ended()) throw;
            // No answer in time, or canceled: the person is not asked any longer.
            exchange.withdraw(cancellation_id);
            return KeyCredentialStatus::UserCanceled;
        }
    }

    void cancel() override {
        std::vector<GCancellable*> ending;
        {
            std::lock_guard lock(mutex_);
            for (GCancellable* waiting : waiting_) ending.push_back(G_CANCELLABLE(g_object_ref(waiting)));
        }
        for (GCancellable* waiting : ending) g_cancellable_cancel(waiting);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return std::none_of(ending.begin(), ending.end(), [&](GCancellable* ended) {
                return std::find(waiting_.begin(), waiting_.end(), ended) != waiting_.end();
            });
        });
        lock.unlock();
        for (GCancellable* waiting : ending) g_object_unref(waiting);
    }

private:
    // A question to the person from its start to its end, known to cancel() all that time.
    class Check {
    public:
        explicit Check(PolkitUserVerifier& owner) : owner_(owner), cancellable_(g_cancellable_new()) {
            std::lock_guard lock(owner_.mutex_);
            owner_.waiting_.push_back(cancellable_);
        }
        ~Check() {
            {
                std::lock_guard lock(owner_.mutex_);
                std::erase(owner_.waiting_, cancellable_);
            }
            owner_.changed_.notify_all();
            g_object_unref(cancellable_);
        }
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;
        [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }

    private:
        PolkitUserVerifier& owner_;
        GCancellable* cancellable_;
    };

    std::string action_;
    VerifierLimits limits_;
    std::atomic<std::uint64_t> last_question_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<GCancellable*> waiting_;
};

}  // namespace

std::unique_ptr<UserVerifier> make_user_verifier(std::string_view action, VerifierLimits limits) {
    return std::make_unique<PolkitUserVerifier>(action, limits);
}

}  // namespace tessary::platform
