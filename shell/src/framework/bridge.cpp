/*
 * Carries a page's calls into native code and the answers back. install_bridge adds the script to
 * the page and connects on_message to the handler the script posts to. Each post arrives there as
 * a script value, is turned into JSON and goes to the receiver with a reply closure, which holds
 * its own references so that the answer can come after the signal handler has returned. Events
 * travel the other way, through the deliver function the script leaves on window.
 */
#include "bridge.hpp"

#include <webkit2/webkit2.h>

namespace tessary::framework {

// The script defines nothing if the message handler is absent, in a subframe, or where it has
// already run. A handler is stored only once its native id has arrived, and is dropped before the
// native unlisten call, so it stops hearing events at once. Delivery walks a copy of the handlers,
// so one may add or remove others meanwhile, and one that throws does not stop the rest.
std::string bridge_script() {
    return R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
  if (!channel || window.top !== window || window.__TESSARY_NATIVE__) return;
  const post = channel.postMessage.bind(channel);
  const send = (command, args) =>
    post({ command, args: args === undefined ? {} : args }).then((answer) => {
      if (answer.ok) return answer.value;
      throw typeof answer.error === 'string' ? answer.error : JSON.stringify(answer.error);
    }, (error) => {
      throw error instanceof Error ? error.message : String(error);
    });
  const listeners = new Map();
  const listen = (event, handler) =>
    send('plugin:event|listen', { event }).then((id) => {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
        return send('plugin:event|unlisten', { event, id });
      };
    });
  const deliver = (event, payloadText) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const handler of [...handlers.values()]) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, '__TESSARY_NATIVE__', fixed(Object.freeze({
    invoke: (command, args) => send(command, args),
    listen,
    version: () => send('plugin:app|version', {}),
  })));
  Object.defineProperty(window, '__TESSARY_EVENTS__', fixed(deliver));
})();
)JS";
}

namespace {

// An answer's value as a JavaScript value. Bytes become an array of numbers, one by one, so no
// text of them is ever made (their wiped buffer is the only place they are whole here).
JSCValue* javascript_value(JSCContext* context, const AnswerValue& answer) {
    if (const auto* bytes = std::get_if<platform::SecretBytes>(&answer)) {
        // The array starts empty and grows by one index per byte: the bytes 7 and 255 give [7,
        // 255], no bytes give [].
        JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
        guint index = 0;
        for (const std::uint8_t byte : bytes->view()) {
            JSCValue* number = jsc_value_new_number(context, byte);
            jsc_value_object_set_property_at_index(array, index++, number);
            // The array keeps its own hold on the number, so the local reference is dropped each
            // round.
            g_object_unref(number);
        }
        return array;
    }
    return jsc_value_new_from_json(context, std::get<nlohmann::json>(answer).dump().c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* receiver = static_cast<MessageReceiver*>(data);
    nlohmann::json message;
    // A value with no JSON form and text that does not parse both leave a JSON null, which
    // Channel::receive refuses as malformed; parsing without exceptions keeps one from unwinding
    // through the C signal code.
    if (char* text = jsc_value_to_json(value, 0)) {
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (message.is_discarded()) message = nullptr;
    }
    JSCContext* context = jsc_value_get_context(value);
    // The context is borrowed from the value and the reply from the signal, so both need a
    // reference to last until a late answer.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    (*receiver)(message, [context, reply](bool ok, AnswerValue answer) {
        JSCValue* result = javascript_value(context, answer);
        JSCValue* ok_value = jsc_value_new_boolean(context, ok ? TRUE : FALSE);
        JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
        jsc_value_object_set_property(envelope, "ok", ok_value);
        jsc_value_object_set_property(envelope, ok ? "value" : "error", result);
        webkit_script_message_reply_return_value(reply, envelope);
        g_object_unref(envelope);
        g_object_unref(ok_value);
        g_object_unref(result);
        // Gives back the references taken before the receiver was called, so this closure must run
        // no more than once.
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;  // answered now or later, always exactly once
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, const std::string& origin, MessageReceiver* receiver) {
    const std::string pattern = origin + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive without a listener. The
    // detail after "::" must stay equal to kMessageHandler.
    g_signal_connect(manager, "script-message-with-reply-received::tessary", G_CALLBACK(on_message), receiver);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
}

}  // namespace tessary::framework
