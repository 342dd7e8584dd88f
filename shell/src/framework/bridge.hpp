#pragma once
// The native bridge of a page view: the frozen `window.__TESSARY_NATIVE__` object injected at
// document start into the top frame of the page origin only, and the one script-message handler
// with reply that carries its { command, args } messages to a receiver. Answers go back as the
// object { ok, value } or { ok, error }, made as JavaScript values directly (secret bytes never
// pass through JSON text); the bridge turns an error into a rejection with a plain string.

#include "channel.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tessary::framework {

inline constexpr const char* kMessageHandler = "tessary";

// `reply(ok, value)` may be called later, but only on the main thread.
using MessageReceiver =
    std::function<void(const nlohmann::json& message, std::function<void(bool ok, AnswerValue value)> reply)>;

std::string bridge_script();

// Injects the bridge for `origin` ("tessary-app://localhost") and routes messages to the
// receiver. The receiver must outlive the manager.
void install_bridge(WebKitUserContentManager* manager, const std::string& origin, MessageReceiver* receiver);

}  // namespace tessary::framework
