#pragma once
// The program's tray icon and menu, and the main window's way back to the front.

#include "framework/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

std::vector<framework::MenuItem> tray_menu(std::string_view product_name);
std::optional<std::string> build_tray(framework::AppHandle& app);
void handle_tray_menu(framework::AppHandle& app, std::string_view item_id);
void handle_tray_click(framework::AppHandle& app, const framework::TrayClick& click);

}  // namespace tessary
