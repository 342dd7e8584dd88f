// Watches a starting program's window on the current X display and reports when it was mapped
// and every time its pixels changed, for the desktop benchmark:
//
//   frames <pid> <since-ns> <at-least-ms> <at-most-ms>
//
// <since-ns> is the program's spawn time on CLOCK_MONOTONIC (Node's process.hrtime clock).
// The watch lasts at least <at-least-ms> after it, then until the picture has not changed
// for a second, and at most <at-most-ms>. Printed, in milliseconds since the spawn:
//   mapped <ms>                       the first viewable top-level window whose _NET_WM_PID is <pid>
//   frame <ms> <drawn> <pixels>       a capture that differs from the one before it: whether it
//                                     shows more than one colour, how many pixels changed
//   end <ms> <captures>
// The window is captured whole (GetImage) every few milliseconds; a capture costs the server
// a copy of the window, about as much for every program watched. Built for the benchmarks only.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

bool window_of(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wm_pid, std::uint32_t pid) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) return false;
    xcb_get_property_reply_t* property =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    bool match = false;
    if (property != nullptr && xcb_get_property_value_length(property) == 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(property), 4);
        match = value == pid;
    }
    std::free(property);
    return match;
}

xcb_window_t find_window(xcb_connection_t* c, xcb_window_t root, xcb_atom_t wm_pid, std::uint32_t pid) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr) return XCB_WINDOW_NONE;
    xcb_window_t found = XCB_WINDOW_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
        if (window_of(c, children[i], wm_pid, pid)) found = children[i];
    }
    std::free(tree);
    return found;
}

struct Capture {
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

bool capture(xcb_connection_t* c, xcb_window_t window, Capture& out) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry == nullptr) return false;
    const std::uint16_t width = geometry->width, height = geometry->height;
    const bool deep = geometry->depth == 24 || geometry->depth == 32;
    std::free(geometry);
    if (!deep) return false;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u), nullptr);
    if (image == nullptr) return false;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    const bool whole = static_cast<std::size_t>(xcb_get_image_data_length(image)) >= count * 4;
    if (whole) {
        out.width = width;
        out.height = height;
        out.pixels.resize(count);
        std::memcpy(out.pixels.data(), xcb_get_image_data(image), count * 4);
        for (std::uint32_t& pixel : out.pixels) pixel &= 0x00ffffffu;
    }
    std::free(image);
    return whole;
}

bool several_colours(const Capture& frame) {
    for (const std::uint32_t pixel : frame.pixels) {
        if (pixel != frame.pixels.front()) return true;
    }
    return false;
}

std::size_t changed_pixels(const Capture& a, const Capture& b) {
    if (a.width != b.width || a.height != b.height) return b.pixels.size();
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) changed += a.pixels[i] != b.pixels[i] ? 1 : 0;
    return changed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: frames <pid> <since-ns> <at-least-ms> <at-most-ms>\n", stderr);
        return 2;
    }
    const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::int64_t since = std::strtoll(argv[2], nullptr, 10);
    const std::int64_t at_least = since + std::strtoll(argv[3], nullptr, 10) * 1'000'000;
    const std::int64_t at_most = since + std::strtoll(argv[4], nullptr, 10) * 1'000'000;
    constexpr std::int64_t kQuiet = 1'000'000'000;
    const auto ms = [since](std::int64_t t) { return static_cast<double>(t - since) / 1e6; };

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fputs("frames: no display\n", stderr);
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t wm_pid = atom(c, "_NET_WM_PID");

    xcb_window_t window = XCB_WINDOW_NONE;
    Capture last, next;
    bool have_last = false, mapped = false;
    long captures = 0;
    std::int64_t changed_at = since;
    for (std::int64_t now = now_ns(); now < at_most && (now < at_least || now - changed_at < kQuiet); now = now_ns()) {
        if (window == XCB_WINDOW_NONE) {
            window = find_window(c, root, wm_pid, pid);
            if (window != XCB_WINDOW_NONE && !mapped) {
                mapped = true;
                std::printf("mapped %.1f\n", ms(now_ns()));
            }
        }
        if (window != XCB_WINDOW_NONE) {
            if (capture(c, window, next)) {
                const std::int64_t at = now_ns();
                ++captures;
                const std::size_t changed = have_last ? changed_pixels(last, next) : next.pixels.size();
                if (changed > 0) {
                    changed_at = at;
                    std::printf("frame %.1f %d %zu\n", ms(at), several_colours(next) ? 1 : 0, changed);
                    std::swap(last, next);
                    have_last = true;
                }
            } else {
                window = XCB_WINDOW_NONE;  // gone or unmapped: look for it again
            }
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    std::printf("end %.1f %ld\n", ms(now_ns()), captures);
    xcb_disconnect(c);
    return 0;
}
