#pragma once
// The user's default web browser.
#include <string>

namespace platform::browser {

// Hands `url` to the system's default-browser launcher (xdg-open; open on macOS) as one
// argument, without a shell, and returns without waiting for the launcher or the browser:
// a browser started by the launcher may run for as long as the user keeps it open. The
// launcher is reaped on a thread of its own; whether it succeeds is not reported.
void open_url(const std::string& url);

}  // namespace platform::browser
