/*
 * Turns a raw page message into a call that gets one answer. Channel::receive checks the shape,
 * then the access grant, and only then makes a shared Invocation that owns the responder; earlier
 * refusals call the responder directly. The framework's own commands are answered on the spot, and
 * the rest go to the handler, which may keep the pointer and answer later. If the last holder lets
 * go without answering, the destructor rejects the call.
 */
#include "channel.hpp"

#include "address.hpp"

#include <utility>

namespace tessary::framework {

using nlohmann::json;

Invocation::Invocation(std::string command, json args, Responder responder)
    : command_(std::move(command)), args_(std::move(args)), responder_(std::move(responder)) {}

// Runs on whichever thread drops the last pointer, so the fallback rejection may reach the
// responder from there.
Invocation::~Invocation() {
    if (!answered_.load()) answer(false, std::string(kUnansweredText));
}

void Invocation::resolve(json value) { answer(true, std::move(value)); }
void Invocation::resolve_secret(platform::SecretBytes bytes) { answer(true, std::move(bytes)); }
void Invocation::reject(json value) { answer(false, std::move(value)); }

void Invocation::answer(bool ok, AnswerValue value) {
    // The exchange returns the earlier value, so of two threads answering together just one sees
    // false and goes on; that one alone touches responder_, which therefore needs no lock.
    if (answered_.exchange(true)) return;
    if (responder_) responder_(ok, std::move(value));
    // Frees what the responder captured now, even if others still hold the invocation.
    responder_ = nullptr;
}

// On an empty result the call has already been answered, so the caller only has to stop. An empty
// string counts as present.
std::optional<std::string> Invocation::string_arg(std::string_view key) {
    const auto found = args_.find(key);
    if (found == args_.end() || !found->is_string()) {
        reject(missing_argument_text(command_, key, "text"));
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<bool> Invocation::bool_arg(std::string_view key) {
    const auto found = args_.find(key);
    // Nothing is converted: 1 or "true" is rejected like a missing key.
    if (found == args_.end() || !found->is_boolean()) {
        reject(missing_argument_text(command_, key, "true or false"));
        return std::nullopt;
    }
    return found->get<bool>();
}

std::string not_handled_text(std::string_view command) {
    return "Command " + std::string(command) + " is not handled.";
}

std::string missing_argument_text(std::string_view command, std::string_view key, std::string_view type) {
    return "Command " + std::string(command) + " needs the argument " + std::string(key) + " as " + std::string(type) +
           ".";
}

std::uint64_t EventListeners::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    // Ids start at 1, and clear() leaves the counter alone, so a late unlisten from an earlier
    // document cannot hit a newer listener.
    const std::uint64_t id = ++next_id_;
    listeners_[event][id] = true;
    return id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    found->second.erase(id);
    // listens() looks only for the event's key, so an entry left empty would still count as
    // listening.
    if (found->second.empty()) listeners_.erase(found);
}

bool EventListeners::listens(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return listeners_.find(event) != listeners_.end();
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

Channel::Channel(const config::AccessAuthority& access, std::string version, CommandHandler handler)
    : access_(access), version_(std::move(version)), handler_(std::move(handler)) {}

void Channel::receive(AppHandle& app, std::string_view label, std::string_view view_uri, const json& message,
                      EventListeners& listeners, Invocation::Responder responder) const {
    // The page's own code never sends anything else; a malformed message is refused whole.
    const auto command = message.is_object() ? message.find("command") : message.end();
    if (!message.is_object() || command == message.end() || !command->is_string()) {
        responder(false, std::string(kMalformedMessage));
        return;
    }
    // Missing or null args become an empty object, so the readers can report the missing argument
    // by name.
    json args = json::object();
    if (const auto found = message.find("args"); found != message.end() && !found->is_null()) {
        if (!found->is_object()) {
            responder(false, std::string(kMalformedMessage));
            return;
        }
        args = *found;
    }
    const std::string name = command->get<std::string>();
    const std::string origin = origin_of(view_uri);
    // Checked before any dispatch, so the framework's own commands need a grant too. The origin
    // comes from the view's address, not from the message.
    if (auto refused = access_.refusal({name, label, label, origin})) {
        responder(false, *refused);
        return;
    }

    auto invocation = std::make_shared<Invocation>(name, std::move(args), std::move(responder));
    if (name == kListenCommand) {
        if (auto event = invocation->string_arg("event")) invocation->resolve(listeners.listen(*event));
        return;
    }
    if (name == kUnlistenCommand) {
        auto event = invocation->string_arg("event");
        if (!event) return;
        const auto id = invocation->args().find("id");
        // Parsed JSON keeps 3 as unsigned, while -1, 1.5 and "3" are rejected here.
        if (id == invocation->args().end() || !id->is_number_unsigned()) {
            invocation->reject(missing_argument_text(name, "id", "a listener number"));
            return;
        }
        listeners.unlisten(*event, id->get<std::uint64_t>());
        invocation->resolve(nullptr);
        return;
    }
    if (name == kVersionCommand) {
        invocation->resolve(version_);
        return;
    }
    // If the handler answered and still returned false, this rejection is dropped as a second
    // answer.
    if (!handler_ || !handler_(app, invocation)) invocation->reject(not_handled_text(name));
}

}  // namespace tessary::framework
