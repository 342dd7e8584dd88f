// The keyring prompt on a real X display (Xvfb, no window manager): the finder against test
// windows, then the keyring's own unlock prompt raised, answered and dismissed. Run through
// `xvfb-run -a keyring-session run`, so the keyring's prompter opens on the virtual display.
// The person's check before each use of the key is a double that passes here: the keyring's
// prompt is what these cases are about (the real check has the hello_keyring suite).

#include "hello.hpp"
#include "hello_support.hpp"
#include "scripted_user_verifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::kHangLimit;
using testing::outcome;
using testing::quoted;
using testing::run_command;

// A display connection of the test's own, for making windows and asking who has the focus.
class Display {
public:
    Display() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        width_ = screen->width_in_pixels;
        height_ = screen->height_in_pixels;
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    ~Display() { xcb_disconnect(connection_); }

    bool ok() const { return root_ != XCB_NONE; }

    xcb_window_t window(xcb_window_t parent, std::uint16_t size, std::string_view wm_class) {
        const xcb_window_t id = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, parent == XCB_NONE ? root_ : parent, 0, 0, size, size, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (!wm_class.empty())
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
        sync();
        return id;
    }
    void map(xcb_window_t window) {
        xcb_map_window(connection_, window);
        sync();
    }
    void unmap(xcb_window_t window) {
        xcb_unmap_window(connection_, window);
        sync();
    }

    // The WM_CLASS class of the window with the input focus, or "".
    std::string focused_class() {
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, focused(), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        if (property == nullptr) return "";
        const std::string value(static_cast<const char*>(xcb_get_property_value(property)),
                                static_cast<std::size_t>(xcb_get_property_value_length(property)));
        std::free(property);
        const auto start = value.find('\0');
        return start == std::string::npos ? "" : value.substr(start + 1, value.find('\0', start + 1) - start - 1);
    }

    xcb_window_t focused() {
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t window = focus == nullptr ? XCB_NONE : focus->focus;
        std::free(focus);
        return window;
    }

    // Saves the whole screen as a PNG under e2e/screenshots (a 24-bit screen: BGRX pixels).
    void screenshot(const std::string& name) {
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, width_, height_, ~0u), nullptr);
        ASSERT_NE(image, nullptr);
        const std::uint8_t* pixels = xcb_get_image_data(image);
        const auto count = static_cast<std::size_t>(width_) * height_;
        ASSERT_EQ(static_cast<std::size_t>(xcb_get_image_data_length(image)), count * 4);
        std::vector<guchar> rgb(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            rgb[i * 3] = pixels[i * 4 + 2];
            rgb[i * 3 + 1] = pixels[i * 4 + 1];
            rgb[i * 3 + 2] = pixels[i * 4];
        }
        std::free(image);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_, height_,
                                                     3 * width_, nullptr, nullptr);
        const auto folder = std::filesystem::path(TESSARY_SOURCE_DIR) / "e2e" / "screenshots";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(gdk_pixbuf_save(pixbuf, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr));
        g_object_unref(pixbuf);
    }

private:
    // A round trip: everything sent before it has been handled by the server.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
};

constexpr std::string_view kPromptClass{"gcr-prompter\0Gcr-prompter\0", 26};

TEST(PromptWindowFinder, FindsOnlyAViewablePromptAndGivesItTheFocus) {
    Display display;
    ASSERT_TRUE(display.ok()) << "run this suite on an X display";
    const auto finder = platform::make_prompt_window_finder();

    // The prompter's client-leader window: same class, never mapped.
    const xcb_window_t leader = display.window(XCB_NONE, 10, kPromptClass);
    const xcb_window_t other = display.window(XCB_NONE, 200, {"xterm\0XTerm\0", 12});
    display.map(other);
    EXPECT_EQ(finder->find(), std::nullopt);

    const xcb_window_t prompt = display.window(XCB_NONE, 300, kPromptClass);
    display.map(prompt);
    EXPECT_EQ(finder->find(), prompt);
    EXPECT_TRUE(finder->raise(prompt));
    EXPECT_EQ(display.focused(), prompt);

    // Under a window manager the prompt is the client inside a frame.
    display.unmap(prompt);
    const xcb_window_t frame = display.window(XCB_NONE, 320, "");
    const xcb_window_t client = display.window(frame, 300, kPromptClass);
    display.map(client);
    EXPECT_EQ(finder->find(), std::nullopt) << "a client in an unmapped frame is not viewable";
    display.map(frame);
    EXPECT_EQ(finder->find(), client);
    (void)leader;
}

TEST(PromptWindowFinder, FindsNothingWithoutADisplay) {
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    const auto finder = platform::make_prompt_window_finder();
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(finder->find(), std::nullopt);
    EXPECT_FALSE(finder->raise(0x400001));
}

// The keyring's unlock prompt itself: locked, the signature waits for the password typed into
// the prompt; Escape dismisses it, which is "canceled", and the key stays.
class KeyringPrompt : public ::testing::Test {
protected:
    // Asks for the signature with the real raiser, waits until the prompt has the keyboard,
    // then types into it: one xdotool command line per entry of `typing`.
    // The screen with the prompt on it is saved when `screenshot` names it.
    std::string sign_through_prompt(bool create, const std::vector<std::string>& typing,
                                    const std::string& screenshot = "") {
        auto signing = std::async(std::launch::async, [&] {
            return outcome(hello_sign_blocking(*manager, verifier, create, spawn_prompt_raiser));
        });
        Display display;
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (display.focused_class() != "Gcr-prompter" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(display.focused_class(), "Gcr-prompter") << "the prompt never had the keyboard";
        // The prompt's entry takes keys once the dialog has drawn itself.
        std::this_thread::sleep_for(300ms);
        if (!screenshot.empty()) display.screenshot(screenshot);
        for (const auto& words : typing) run_command("xdotool " + words);
        if (signing.wait_for(kHangLimit) != std::future_status::ready) {
            run_command("xdotool key Escape");
            signing.wait();
            return "no answer";
        }
        return signing.get();
    }

    std::string sign(bool create) { return outcome(hello_sign_blocking(*manager, verifier, create, [] {})); }

    const std::unique_ptr<platform::KeyCredentialManager> manager = platform::make_key_credential_manager();
    testing::ScriptedUserVerifier verifier;
};

TEST_F(KeyringPrompt, PasswordUnlocksAndSignsTheSameEscapeIsCanceled) {
    ASSERT_NE(std::getenv("TESSARY_KEYRING_PASSWORD"), nullptr) << "run this suite through keyring-session";
    const std::string signature = sign(true);
    ASSERT_EQ(signature.size(), 128u) << signature;

    testing::lock_login_keyring();
    const std::string password = std::getenv("TESSARY_KEYRING_PASSWORD");
    EXPECT_EQ(sign_through_prompt(false, {"type --delay 10 " + quoted(password), "key Return"}, "hello-unlock-prompt"), signature);
    EXPECT_EQ(sign(false), signature) << "unlocked now: no prompt";

    testing::lock_login_keyring();
    EXPECT_EQ(sign_through_prompt(true, {"key Escape"}), "failed: canceled");
    EXPECT_EQ(testing::stored_items().size(), 1u) << "the key is kept, never made again";
}

// A keyring with no keyring in it at all: turning Windows Hello on makes the default keyring,
// whose prompt asks for the new keyring's password twice.
TEST_F(KeyringPrompt, WithoutAnyKeyringTheFirstCreateMakesTheDefaultOne) {
    const std::string session = quoted(std::getenv("TESSARY_KEYRING_SESSION"));
    run_command(session + " restart-without-keyrings");
    EXPECT_EQ(sign(false), "failed: missing");
    EXPECT_EQ(sign_through_prompt(true, {"key Escape"}), "failed: canceled");

    const std::string password = quoted("new keyring password");
    const std::string signature =
        sign_through_prompt(true, {"type --delay 10 " + password, "key Tab", "type --delay 10 " + password, "key Return"},
                            "hello-new-keyring-prompt");
    EXPECT_EQ(signature.size(), 128u) << signature;
    EXPECT_EQ(sign(false), signature);
    run_command(session + " restart");
}

}  // namespace
}  // namespace tessary
