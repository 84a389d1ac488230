#pragma once
// Helpers for tests that open windows: the display check, the GUI loop with the test's
// work on a worker thread, polling a page, and a bridge object that records its calls;
// with them the window probes (support/window_probe.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "kit/bridge.h"
#include "kit/kit.h"
#include "support/window_probe.h"

namespace testsupport {

// True when DISPLAY names an X server (under scripts/test: Xvfb). Also sets the WebKit
// switches that a container without a GPU needs, unless the caller set them.
bool kit_display_available();

#define TAVLIN_REQUIRE_DISPLAY()                                                         \
    do {                                                                                 \
        if (!::testsupport::kit_display_available())                                     \
            GTEST_SKIP() << "no X display (DISPLAY unset): window tests need Xvfb; "     \
                            "scripts/test starts one";                                   \
    } while (0)

// Runs the kit's GUI loop on this (the test's main) thread with `body` on a worker. A
// hidden keeper window holds the loop open; when `body` returns, every window left is
// destroyed, the loop ends and kit_run returns once the worker is done. An exception from
// `body` becomes a test failure.
void kit_run(kit::Kit& kit, const std::function<void()>& body, bool debug = false);

// Polls `done` every 20 ms until it is true or `seconds` passed; returns the last answer.
// The deadline only ends a wait for something that would never come: on a loaded machine
// a web view takes tens of seconds to load a page, so it is far from what anything takes.
bool wait_until(const std::function<bool()>& done, double seconds = 90.0);

// Evaluates `expression` in the page until its JSON value is not null (or time runs out).
base::Json eval_until(kit::Window& window, const std::string& expression, double seconds = 90.0);

// A fresh folder below the build tree (same file system as the test binaries).
std::filesystem::path kit_temp_dir(const std::string& name);

// A bridge with a few methods whose behaviour the tests know:
//   echo(...)      -> {"args": [...], "int": 5, "float": 5.0, "text": "ß€😀"}
//   fail()         -> ValueError("broken ünïcode value")
//   wait_release() -> blocks until release() was called, then "released"
//   release()      -> true
//   count()        -> how many times count() ran so far, this call included
class RecordingBridge : public kit::Bridge {
public:
    std::vector<std::string> methods() const override;
    base::Json call(std::string_view method, const base::Json& args) override;

    std::vector<base::Json> echo_args() const;
    int calls_of(const std::string& method) const;
    bool waiting() const { return waiting_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<base::Json> echo_args_;
    std::vector<std::string> calls_;
    bool released_ = false;
    std::atomic<bool> waiting_{false};
    int count_ = 0;
};

}  // namespace testsupport
