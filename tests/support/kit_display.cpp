/*
 * Gives window tests a display check that also sets software-rendering switches, a runner that
 * drives a kit through its start callback and blocks until that callback has finished, a 20 ms
 * polling loop with a page-evaluation wrapper, and per-process temporary folders. kit_run hands
 * the callback's outcome back through a mutex, condition variable, `finished` flag and
 * exception_ptr, so assertions are raised on the calling thread. RecordingBridge keeps every call
 * and echo argument under one mutex, so a test can read them from another thread while calls are
 * still arriving.
 */
#include "support/kit_display.h"


#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/error.h"

namespace testsupport {

bool kit_display_available() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts the same as an unset one.
    if (display == nullptr || *display == '\0') return false;
    // Software rendering only: no GPU and no compositor exist under Xvfb in CI.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    // The last argument 0 keeps any value the caller already set in the environment.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    return true;
}

void kit_run(kit::Kit& kit, const std::function<void()>& body, bool debug) {
    kit::WindowOptions keeper;
    keeper.title = "keeper";
    keeper.html = "<!doctype html><title>keeper</title>";
    keeper.hidden = true;
    kit.create_window(keeper);

    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    // The callback's exception is stored here rather than thrown, so it is reported on this thread
    // after the wait.
    std::exception_ptr failure;
    kit.start(debug, std::nullopt, [&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        // Every window is destroyed, the keeper included, before `finished` is set.
        for (auto& window : kit.windows()) window->destroy();
        std::lock_guard lock(mutex);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a callback that finished before this wait began.
    cv.wait(lock, [&] { return finished; });
    if (failure) {
        try {
            // Rethrowing is the only way to get what() back out of an exception_ptr; ADD_FAILURE
            // records the failure without aborting, so kit_run still returns normally.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "window test body raised: " << e.what();
        }
    }
}

bool wait_until(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        // `done` is tested before the deadline, so even with seconds = 0 it runs once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

base::Json eval_until(kit::Window& window, const std::string& expression, double seconds) {
    base::Json value;
    // The bool result is dropped: after a timeout the last value, possibly null, is returned.
    wait_until(
        [&] {
            value = window.evaluate_js(expression);
            return !value.is_null();
        },
        seconds);
    return value;
}

std::filesystem::path kit_temp_dir(const std::string& name) {
    // The pid in the name keeps parallel test processes apart; remove_all clears whatever an
    // earlier run with the same pid left.
    std::filesystem::path dir = std::filesystem::path(TAVLIN_BINARY_DIR) / "test-tmp" /
                                (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<std::string> RecordingBridge::methods() const {
    return {"echo", "fail", "wait_release", "release", "count"};
}

base::Json RecordingBridge::call(std::string_view method, const base::Json& args) {
    {
        std::lock_guard lock(mutex_);
        // Every call is recorded before dispatch, unknown methods and fail() included.
        calls_.emplace_back(method);
    }
    if (method == "echo") {
        std::lock_guard lock(mutex_);
        echo_args_.push_back(args);
        return base::Json{{"args", args}, {"int", 5}, {"float", 5.0}, {"text", "ß€😀"}};
    }
    if (method == "fail") throw base::ValueError("broken ünïcode value");
    if (method == "wait_release") {
        std::unique_lock lock(mutex_);
        // waiting_ is atomic so waiting() can be read without the mutex; released_ is never reset,
        // so every wait_release after a release returns at once.
        waiting_ = true;
        cv_.wait(lock, [&] { return released_; });
        return "released";
    }
    if (method == "release") {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
        return true;
    }
    if (method == "count") {
        std::lock_guard lock(mutex_);
        // The increment happens under the lock, so the first call returns 1 and concurrent calls
        // never return the same number.
        return ++count_;
    }
    // An unknown method answers null.
    return nullptr;
}

std::vector<base::Json> RecordingBridge::echo_args() const {
    std::lock_guard lock(mutex_);
    return echo_args_;
}

int RecordingBridge::calls_of(const std::string& method) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // The bool comparison adds 1 for each match.
    for (const auto& m : calls_) n += m == method;
    return n;
}

}  // namespace testsupport
