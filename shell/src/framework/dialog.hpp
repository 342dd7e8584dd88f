#pragma once
// Native message dialogs. Non-blocking: show_message returns at once and the answer arrives
// later through the callback, on the main thread. Call on the main thread.

#include <functional>
#include <string>

namespace tessary::framework {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    DialogButtons buttons = DialogButtons::Ok;
    // Labels of the two buttons of OkCancel in place of the system's; used when both are set.
    std::string ok_label;
    std::string cancel_label;
};

// true for OK or Yes; false for Cancel, No, or the dialog being closed another way.
using DialogAnswer = std::function<void(bool)>;

// The GTK dialog: modeless, above the given parent window when there is one (may be null).
void show_message_dialog(void* parent_gtk_window, const MessageDialog& dialog, DialogAnswer on_answer);

}  // namespace tessary::framework
