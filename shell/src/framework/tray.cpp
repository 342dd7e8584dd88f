/*
 * Shows an indicator with an optional icon and a GTK menu, and reports chosen items by their id.
 * The constructor writes the icon to disk, creates the indicator, fills the menu and only then
 * makes the indicator active. A chosen item finds its way back through the id stored on its widget
 * and the tray pointer given to the signal. The destructor hides the indicator before it releases
 * the widgets.
 */
#include "tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

namespace tessary::framework {

namespace {

class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(TrayIconSpec spec, const std::string& private_dir) : spec_(std::move(spec)) {
        std::string icon_name;
        if (spec_.icon_png) {
            const std::string icon_path = private_dir + "/tray-icon.png";
            GError* error = nullptr;
            // The consistent mode replaces an older icon as a whole, so a reader never meets a
            // half-written file.
            if (!g_file_set_contents_full(icon_path.c_str(), spec_.icon_png->data(),
                                          static_cast<gssize>(spec_.icon_png->size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                          0600, &error)) {
                g_clear_error(&error);
                throw std::runtime_error("cannot write the tray icon");
            }
            // The indicator looks the icon up by name in private_dir, so this must match the file
            // name above without ".png".
            icon_name = "tray-icon";
        }
        indicator_ = app_indicator_new_with_path(spec_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, private_dir.c_str());
        if (indicator_ == nullptr) throw std::runtime_error("cannot create the tray icon");
        app_indicator_set_title(indicator_, spec_.title.c_str());

        menu_ = gtk_menu_new();
        // A new menu starts with a floating reference; sinking it gives this object a real one,
        // which the destructor returns.
        g_object_ref_sink(menu_);
        for (const MenuItem& item : spec_.menu) {
            GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.separator) {
                // The widget gets its own copy of the id and frees it with g_free when it is
                // destroyed.
                g_object_set_data_full(G_OBJECT(widget), "tessary-item-id", g_strdup(item.id.c_str()), g_free);
                // The signal keeps a bare `this`, so the tray must stay at one address while the
                // menu exists; the unique_ptr from make_tray_icon ensures that.
                g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~IndicatorTray() override {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

private:
    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tessary-item-id"));
        if (id != nullptr && self->spec_.on_menu) self->spec_.on_menu(id);
    }

    TrayIconSpec spec_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon(TrayIconSpec spec, const std::string& private_dir) {
    return std::make_unique<IndicatorTray>(std::move(spec), private_dir);
}

}  // namespace tessary::framework
