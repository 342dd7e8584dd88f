#pragma once
// Opens an address with the system's default handler (the default browser for web addresses).
// Answers nothing on success, or the opener's error text.

#include <optional>
#include <string>

namespace tessary::framework {

std::optional<std::string> open_with_default_handler(const std::string& canonical_uri);

}  // namespace tessary::framework
