#include "tray.hpp"

#include "main.hpp"

namespace tessary {

using framework::MenuItem;

std::vector<MenuItem> tray_menu(std::string_view product_name) {
    const std::string product(product_name);
    return {
        MenuItem::item("tray-open", "Open " + product),
        MenuItem::item("tray-lock", "Lock"),
        MenuItem::separator_item(),
        MenuItem::item("tray-quit", "Quit " + product),
    };
}

std::optional<std::string> build_tray(framework::AppHandle& app) {
    const std::string& product = app.context().product_name;
    framework::TrayIconSpec spec;
    spec.id = "main";
    spec.title = product;
    spec.tooltip = product;
    spec.menu = tray_menu(product);
    spec.menu_on_left_click = false;
    spec.icon_png = app.default_icon_png();
    spec.on_menu = [&app](const std::string& id) { handle_tray_menu(app, id); };
    spec.on_click = [&app](const framework::TrayClick& click) { handle_tray_click(app, click); };
    return app.build_tray(std::move(spec));
}

void handle_tray_menu(framework::AppHandle& app, std::string_view item_id) {
    if (item_id == "tray-open") {
        show_main_window(app);
    } else if (item_id == "tray-lock") {
        app.emit_to("main", "lock", nullptr);  // a page that is not listening simply misses it
    } else if (item_id == "tray-quit") {
        app.exit(0);
    }
}

void handle_tray_click(framework::AppHandle& app, const framework::TrayClick& click) {
    using framework::TrayClick;
    if (click.kind == TrayClick::Kind::Click && click.button == TrayClick::Button::Left &&
        click.state == TrayClick::State::Up) {
        show_main_window(app);
    }
}

}  // namespace tessary
