// The keyring's unlock prompt on X11: a window of the class "Gcr-prompter".
//
// The finder keeps its own xcb connection (xcb is safe to use from any thread, unlike GTK and
// GDK, which belong to the main thread), so the raiser never touches the toolkit. Without an X
// display (a Wayland session, where the shell draws the prompt itself) it finds nothing.

#include "prompt_window.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tessary::platform {

namespace {

constexpr std::string_view kPromptClass = "Gcr-prompter";

template <typename T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* reply) : value(reply) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { std::free(value); }
    explicit operator bool() const { return value != nullptr; }
    T* operator->() const { return value; }
};

class X11PromptWindowFinder final : public PromptWindowFinder {
public:
    X11PromptWindowFinder() {
        int screen_number = 0;
        connection_ = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(connection_) != 0) return;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem > 0) root_ = screens.data->root;
    }
    X11PromptWindowFinder(const X11PromptWindowFinder&) = delete;
    X11PromptWindowFinder& operator=(const X11PromptWindowFinder&) = delete;
    ~X11PromptWindowFinder() override { xcb_disconnect(connection_); }

    std::optional<PromptWindowId> find() override {
        if (root_ == XCB_NONE) return std::nullopt;
        // A top-level window is the prompt itself, or, under a window manager, a frame with the
        // prompt as its client one level down.
        const auto top_level = children(root_);
        if (const auto found = first_prompt(top_level)) return found;
        for (const xcb_window_t frame : top_level) {
            if (const auto found = first_prompt(children(frame))) return found;
        }
        return std::nullopt;
    }

    bool raise(PromptWindowId window) override {
        if (root_ == XCB_NONE) return false;
        if (window_manager_activates()) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = atom("_NET_ACTIVE_WINDOW");
            event.data.data32[0] = 2;  // asked for by a pager-like tool on the user's behalf
            event.data.data32[1] = XCB_CURRENT_TIME;
            return succeeded(xcb_send_event_checked(
                connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                reinterpret_cast<const char*>(&event)));
        }
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        const bool raised =
            succeeded(xcb_configure_window_checked(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
        const bool focused = succeeded(
            xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
        return raised && focused;
    }

private:
    std::vector<xcb_window_t> children(xcb_window_t window) {
        const Reply tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree) return {};
        const xcb_window_t* first = xcb_query_tree_children(tree.value);
        return {first, first + xcb_query_tree_children_length(tree.value)};
    }

    // The first viewable window of the prompt's class. Its unmapped client-leader window has the
    // same class and is skipped. The questions go out together and the answers are read after.
    std::optional<PromptWindowId> first_prompt(const std::vector<xcb_window_t>& windows) {
        std::vector<xcb_get_property_cookie_t> classes;
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        for (const xcb_window_t window : windows) {
            classes.push_back(
                xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
            attributes.push_back(xcb_get_window_attributes(connection_, window));
        }
        std::optional<PromptWindowId> found;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const Reply wm_class(xcb_get_property_reply(connection_, classes[i], nullptr));
            const Reply state(xcb_get_window_attributes_reply(connection_, attributes[i], nullptr));
            if (!found && wm_class && state && state->map_state == XCB_MAP_STATE_VIEWABLE &&
                class_of(wm_class.value) == kPromptClass)
                found = windows[i];
        }
        return found;
    }

    // WM_CLASS holds the instance name and then the class name, each ended by a NUL.
    static std::string_view class_of(xcb_get_property_reply_t* property) {
        if (property->format != 8) return {};
        const auto* text = static_cast<const char*>(xcb_get_property_value(property));
        const std::string_view value(text, static_cast<std::size_t>(xcb_get_property_value_length(property)));
        const auto end_of_instance = value.find('\0');
        if (end_of_instance == std::string_view::npos) return {};
        const auto name = value.substr(end_of_instance + 1);
        return name.substr(0, name.find('\0'));
    }

    // A running window manager that takes activation requests: it names its check window on
    // the root, the check window names itself, and _NET_ACTIVE_WINDOW is among its hints.
    bool window_manager_activates() {
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        const auto check_window = window_property(root_, check);
        if (!check_window || window_property(*check_window, check) != check_window) return false;
        const Reply supported(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 1024),
            nullptr));
        if (!supported || supported->format != 32) return false;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(supported.value));
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(supported.value)) / sizeof(xcb_atom_t);
        const xcb_atom_t wanted = atom("_NET_ACTIVE_WINDOW");
        for (std::size_t i = 0; i < count; ++i) {
            if (atoms[i] == wanted) return true;
        }
        return false;
    }

    std::optional<xcb_window_t> window_property(xcb_window_t window, xcb_atom_t property) {
        const Reply reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.value) < 4) return std::nullopt;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.value));
    }

    xcb_atom_t atom(std::string_view name) {
        const Reply reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    bool succeeded(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        const bool ok = error == nullptr;
        std::free(error);
        return ok;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<PromptWindowFinder> make_prompt_window_finder() { return std::make_unique<X11PromptWindowFinder>(); }

}  // namespace tessary::platform
