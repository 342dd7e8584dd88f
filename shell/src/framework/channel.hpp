#pragma once
// The page-to-native command channel, independent of the web view:
//   Invocation      one command call: name, JSON arguments, and exactly one answer
//                   (resolve with a JSON value or reject with one); typed argument readers that
//                   reject the call with the channel's own text when an argument is missing or
//                   of the wrong type
//   EventListeners  the event names one view listens for
//   Channel         takes one raw message from a view, refuses malformed ones, checks the
//                   permission grant with the view's label and origin, answers the framework's
//                   own commands and hands the rest to the program's command handler

#include "acl.hpp"
#include "platform/key_credential.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::framework {

class AppHandle;

// One answer's value: JSON, or secret bytes (a key credential's signature) that reach the page
// as an array of numbers without ever becoming JSON text, and are wiped once delivered.
using AnswerValue = std::variant<nlohmann::json, platform::SecretBytes>;

class Invocation {
public:
    // Called exactly once with (true, value) or (false, value). The channel's responder takes
    // care of reaching the main thread.
    using Responder = std::function<void(bool ok, AnswerValue value)>;

    Invocation(std::string command, nlohmann::json args, Responder responder);
    // A call that was never answered is rejected here, so the page's promise always settles.
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; }

    // The first answer wins; later ones are dropped. Safe from any thread.
    void resolve(nlohmann::json value);
    void resolve_secret(platform::SecretBytes bytes);
    void reject(nlohmann::json value);
    bool answered() const { return answered_.load(); }

    // Argument readers: the value, or nothing after rejecting the call with the channel's text.
    std::optional<std::string> string_arg(std::string_view key);
    std::optional<bool> bool_arg(std::string_view key);

private:
    void answer(bool ok, AnswerValue value);

    std::string command_;
    nlohmann::json args_;
    Responder responder_;
    std::atomic<bool> answered_{false};
};

using InvocationPtr = std::shared_ptr<Invocation>;

// The program's handler: answers whether the command was one of its own. It may answer the
// invocation later, from any thread.
using CommandHandler = std::function<bool(AppHandle&, const InvocationPtr&)>;

// Channel texts the page sees.
std::string not_handled_text(std::string_view command);
std::string missing_argument_text(std::string_view command, std::string_view key, std::string_view type);
inline constexpr std::string_view kMalformedMessage = "The command message is malformed.";
inline constexpr std::string_view kUnansweredText = "The command ended without an answer.";

class EventListeners {
public:
    // Returns the listener's id.
    std::uint64_t listen(const std::string& event);
    void unlisten(const std::string& event, std::uint64_t id);
    bool listens(std::string_view event) const;
    // A new document starts with no listeners.
    void clear();

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::string, std::map<std::uint64_t, bool>, std::less<>> listeners_;
};

// Framework command keys the channel answers itself.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kVersionCommand = "plugin:app|version";

class Channel {
public:
    Channel(const config::AccessAuthority& access, std::string version, CommandHandler handler);

    // One message from a view, as the page sent it: { "command": text, "args": object }.
    // `view_uri` is the view's current address; its origin is what the grant is checked against.
    // The responder is called exactly once, possibly later and from another thread.
    void receive(AppHandle& app, std::string_view label, std::string_view view_uri, const nlohmann::json& message,
                 EventListeners& listeners, Invocation::Responder responder) const;

private:
    const config::AccessAuthority& access_;
    std::string version_;
    CommandHandler handler_;
};

}  // namespace tessary::framework
