// The restart prompt as GTK shows it: its own two buttons, and which of them accepts.
// Screenshots go to update-screenshots/ in the build folder.

#include "framework/dialog.hpp"
#include "test_support.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

using tessary::framework::DialogButtons;
using tessary::framework::DialogKind;
using tessary::framework::MessageDialog;

// Turns the toolkit's loop until `done` holds; false after the hang limit.
bool settle_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + tessary::testing::kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        while (gtk_events_pending()) gtk_main_iteration();
        g_usleep(10'000);
    }
    return true;
}

// The message dialog on the screen, once it is drawn there.
GtkDialog* shown_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* at = windows; at != nullptr; at = at->next)
        if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data))) found = GTK_DIALOG(at->data);
    g_list_free(windows);
    return found;
}

void screenshot(GtkWidget* widget, const std::string& name) {
    const std::filesystem::path folder = "update-screenshots";
    std::filesystem::create_directories(folder);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    ASSERT_NE(image, nullptr);
    gdk_pixbuf_save(image, (folder / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
}

std::string label_of(GtkWidget* button) { return button == nullptr ? "" : gtk_button_get_label(GTK_BUTTON(button)); }

TEST(UpdateDialog, RestartNowAcceptsAndLaterDeclines) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    MessageDialog prompt;
    prompt.title = "Update ready";
    prompt.message = "Tessary 1.0.1 is ready. Restart now to finish updating. Or keep working and restart later.";
    prompt.kind = DialogKind::Info;
    prompt.buttons = DialogButtons::OkCancel;
    prompt.ok_label = "Restart Now";
    prompt.cancel_label = "Later";

    for (const bool restart : {true, false}) {
        std::optional<bool> answer;
        tessary::framework::show_message_dialog(nullptr, prompt, [&](bool accepted) { answer = accepted; });
        ASSERT_TRUE(settle_until([] { return shown_dialog() != nullptr; }));
        GtkDialog* dialog = shown_dialog();
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update ready");
        GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
        GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
        EXPECT_EQ(label_of(ok), "Restart Now");
        EXPECT_EQ(label_of(cancel), "Later");
        for (const int other : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CLOSE, GTK_RESPONSE_ACCEPT})
            EXPECT_EQ(gtk_dialog_get_widget_for_response(dialog, other), nullptr);
        if (restart) screenshot(GTK_WIDGET(dialog), "update-ready.png");
        gtk_button_clicked(GTK_BUTTON(restart ? ok : cancel));
        ASSERT_TRUE(settle_until([&] { return answer.has_value() && shown_dialog() == nullptr; }));
        EXPECT_EQ(answer, restart);
    }

    // The failure dialogs keep the single OK button.
    MessageDialog failed;
    failed.title = "Update check failed";
    failed.message = "Tessary couldn't check for updates. Check your connection and try again.\n\nDownload request "
                     "failed with status: 404 Not Found";
    failed.kind = DialogKind::Warning;
    std::optional<bool> answer;
    tessary::framework::show_message_dialog(nullptr, failed, [&](bool accepted) { answer = accepted; });
    ASSERT_TRUE(settle_until([] { return shown_dialog() != nullptr; }));
    GtkDialog* dialog = shown_dialog();
    EXPECT_EQ(label_of(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK)), "_OK");
    screenshot(GTK_WIDGET(dialog), "update-check-failed.png");
    gtk_dialog_response(dialog, GTK_RESPONSE_OK);
    ASSERT_TRUE(settle_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, true);
}

}  // namespace
