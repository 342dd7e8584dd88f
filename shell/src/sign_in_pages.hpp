#pragma once
// The sign-in window's own pages, shown in place of the sign-in page while the program has
// nothing of the server's to show:
//   loading   while the sign-in page is on its way: the host it waits for
//   failure   when the sign-in page could not be loaded (no network, an unknown host, a refused
//             connection, a failed TLS handshake): the host it tried, what went wrong in words,
//             and "Try again" on the same address
// They hold no script and are shown with no origin of the server's, so they can neither pass
// for the server's page nor answer for it.

#include "framework/app.hpp"

#include <string>

namespace tessary {

std::string sign_in_loading_page(const std::string& uri);
std::string sign_in_failure_page(const framework::LoadFailure& failure);

// The sign-in window's handler: notes the host and the web engine's words on standard error,
// then answers the page.
std::string sign_in_load_failed(const framework::LoadFailure& failure);

}  // namespace tessary
