#pragma once
// Finds the window in which the key credential service asks the user (the keyring's unlock
// prompt) and brings it to the front, so the prompt is not left behind the program's window.

#include <cstdint>
#include <memory>
#include <optional>

namespace tessary::platform {

using PromptWindowId = std::uint32_t;

class PromptWindowFinder {
public:
    virtual ~PromptWindowFinder() = default;
    // The prompt window on screen now, if there is one.
    virtual std::optional<PromptWindowId> find() = 0;
    // Brings the window to the front and gives it the keyboard; false when that was refused.
    virtual bool raise(PromptWindowId window) = 0;
};

// The finder of this desktop, with a display connection of its own: make it and use it on one
// thread. Without a display it finds nothing.
std::unique_ptr<PromptWindowFinder> make_prompt_window_finder();

}  // namespace tessary::platform
