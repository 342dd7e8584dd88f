/*
 * Builds a GTK message dialog, shows it and returns while it is still open. The callback moves to
 * the heap, because it must outlive this call, and belongs to the response signal's connection,
 * which deletes it when the connection's closure is freed.
 */
#include "dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace tessary::framework {

void show_message_dialog(void* parent_gtk_window, const MessageDialog& dialog, DialogAnswer on_answer) {
    const GtkMessageType type = dialog.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                : dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
    // One label alone is not enough: "Delete" with an empty cancel label gives GTK's own pair.
    const bool labelled =
        dialog.buttons == DialogButtons::OkCancel && !dialog.ok_label.empty() && !dialog.cancel_label.empty();
    const GtkButtonsType buttons = labelled                                    ? GTK_BUTTONS_NONE
                                   : dialog.buttons == DialogButtons::Ok         ? GTK_BUTTONS_OK
                                   : dialog.buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                               : GTK_BUTTONS_YES_NO;
    // The texts are passed as arguments, never as a format string.
    GtkWidget* widget = gtk_message_dialog_new(static_cast<GtkWindow*>(parent_gtk_window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, buttons, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    if (labelled) {
        // These reuse the response ids of the stock buttons, so the handler below needs no case
        // for custom labels.
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    }
    auto* answer = new DialogAnswer(std::move(on_answer));
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<DialogAnswer*>(data);
            const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
            // GLib holds the closure while it runs, so the callback stays valid here although the
            // widget and its connection are going away.
            gtk_widget_destroy(GTK_WIDGET(self));
            if (*callback) {
                // Moved out and emptied before the call, so a further response cannot run it
                // twice.
                auto once = std::move(*callback);
                *callback = nullptr;
                once(yes);
            }
        }),
        answer, [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }, GConnectFlags{});
    gtk_widget_show(widget);
}

}  // namespace tessary::framework
