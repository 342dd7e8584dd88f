// The user check over polkit: the action of the program's own policy file (every default
// `auth_self`, never kept), checked for this process with interaction allowed, so the
// desktop's authentication agent asks the person on every use.
//
// Plain GDBus calls to org.freedesktop.PolicyKit1.Authority on a system-bus connection of our
// own per check: the shared connection GLib hands out ends the whole process when the bus goes
// away. The subject is that connection's unique name: polkit learns the process and its user
// from the bus daemon, which has them from the kernel, rather than from a process id that could
// name another process by the time it is read.

#include "user_verifier.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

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

struct ConnectionClose {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Connection system_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) fail(error);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) fail(error);
    return Connection(connection);
}

// Calls the authority and waits as long as it takes: a person may take their time to answer.
Variant call_authority(GDBusConnection* connection, const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                                                  method, parameters, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
    if (reply == nullptr) fail(error);
    return Variant(reply);
}

class PolkitUserVerifier final : public UserVerifier {
public:
    explicit PolkitUserVerifier(std::string_view action) : action_(action) {}

    // Polkit is reachable (started on demand, as the system bus does) and knows the action,
    // that is, the policy file is installed.
    bool is_available() override {
        const auto connection = system_bus();
        const auto reply = call_authority(connection.get(), "EnumerateActions", g_variant_new("(s)", ""),
                                          "(a(ssssssuuua{ss}))");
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

    KeyCredentialStatus request_verification() override {
        const auto connection = system_bus();
        GVariantBuilder subject_details;
        g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subject_details, "{sv}", "name",
                              g_variant_new_string(g_dbus_connection_get_unique_name(connection.get())));
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details, action_.c_str(),
                                             &details, kAllowUserInteraction, "");
        const auto reply = call_authority(connection.get(), "CheckAuthorization", parameters, "((bba{ss}))");
        gboolean authorized = FALSE;
        gboolean challenge = FALSE;
        g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, nullptr);
        if (authorized) return KeyCredentialStatus::Success;
        // With interaction allowed, a challenge left standing means no agent could put it to
        // the person.
        if (challenge) throw KeyCredentialFailure(kNoAgent);
        return KeyCredentialStatus::UserCanceled;
    }

private:
    std::string action_;
};

}  // namespace

std::unique_ptr<UserVerifier> make_user_verifier(std::string_view action) {
    return std::make_unique<PolkitUserVerifier>(action);
}

}  // namespace tessary::platform
