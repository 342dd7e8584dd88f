#pragma once
// The tray icon: an id, a title, a menu of plain items and separators, an icon, and two
// handlers. The GTK implementation is an ayatana app indicator; its menu is exported on the
// session bus (com.canonical.dbusmenu) by the indicator library. App indicators report no
// clicks on the icon itself, so `on_click` is called only by trays that do.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::framework {

struct MenuItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;

    static MenuItem item(std::string id, std::string text) { return {std::move(id), std::move(text), true, false}; }
    static MenuItem separator_item() { return {{}, {}, true, true}; }
};

struct TrayClick {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
    double x = 0;
    double y = 0;
};

struct TrayIconSpec {
    std::string id;
    std::string title;    // what the tray shows for the icon where it shows text
    std::string tooltip;  // unused by app indicators, which have none
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
    std::optional<std::string> icon_png;  // PNG bytes; none: no icon of its own
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayClick&)> on_click;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};

// Builds the indicator; `private_dir` is a folder only this user can read, where the icon is
// written for the indicator service to load. Throws std::runtime_error with a text on failure.
std::unique_ptr<TrayIcon> make_tray_icon(TrayIconSpec spec, const std::string& private_dir);

}  // namespace tessary::framework
