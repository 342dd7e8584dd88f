#pragma once
// The sign-in window's own page for a sign-in page that could not be loaded (no network, an
// unknown host, a refused connection, a failed TLS handshake): the host it tried, what went
// wrong in words, and "Try again" on the same address. It holds no script and is shown with
// no origin of the server's, so it can neither pass for the server's page nor answer for it.

#include "framework/app.hpp"

#include <string>

namespace tessary {

std::string sign_in_failure_page(const framework::LoadFailure& failure);

// The sign-in window's handler: notes the host and the web engine's words on standard error,
// then answers the page.
std::string sign_in_load_failed(const framework::LoadFailure& failure);

}  // namespace tessary
