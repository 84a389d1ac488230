/*
 * Shared thread helpers for both kits: handler lists fired on a detached thread, a check of window
 * options, the main thread's recorded id, and run_and_wait. run_and_wait posts a task to that
 * thread and blocks on a promise until the task ends.
 */
#include "kit/detail.h"

#include <future>
#include <string>

#include "base/error.h"
#include "kit/log.h"

namespace kit::detail {

void HandlerSet::add(Window::Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void HandlerSet::fire(std::shared_ptr<Window> window, const char* event_name) const {
    std::vector<Window::Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so the handlers run without it: a handler that calls add cannot
        // deadlock, and handlers added later miss this event.
        handlers = handlers_;
    }
    if (handlers.empty()) return;
    // A handler may wait for the main thread (get_current_url), so it must never run there.
    std::thread([window = std::move(window), handlers = std::move(handlers), event_name] {
        for (const auto& handler : handlers) {
            try {
                handler(*window);
            } catch (const std::exception& e) {
                logger().error(std::string("window ") + event_name + " handler failed: " + e.what(),
                               base::describe_error(e));
            }
        }
    }).detach();
}

void check_options(const WindowOptions& options) {
    // The check fails when both are set and when neither is.
    if (options.url.has_value() == options.html.has_value())
        throw base::ValueError("a window needs exactly one page: a file path or inline HTML");
}

void MainThread::claim() {
    std::lock_guard lock(mutex_);
    if (id_ == std::thread::id{}) id_ = std::this_thread::get_id();
}

bool MainThread::is_current() const {
    std::lock_guard lock(mutex_);
    return id_ == std::this_thread::get_id();
}

bool MainThread::claimed() const {
    std::lock_guard lock(mutex_);
    return id_ != std::thread::id{};
}

void run_and_wait(const MainThread& main, std::function<void()> task,
                  const std::function<void(std::function<void()>)>& post) {
    // Before a claim, no loop drains post. On the main thread, waiting would block the very loop
    // that must run the task.
    if (!main.claimed() || main.is_current()) {
        task();
        return;
    }
    // Held in a shared_ptr because std::function needs a copyable callable, and a promise can only
    // be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([task = std::move(task), done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

}  // namespace kit::detail
