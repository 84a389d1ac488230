/*
 * Carries out the rules both kits share on top of their *_impl steps. A window operation wraps its
 * work in a task. run_on_kit_main hands that task to KitBase::run_here_or_post, which runs it at
 * once (on the main thread, or before any thread was claimed) or posts it to the main thread and
 * returns a future. Answers that arrive later, from a script or the bridge, come back through
 * promises that the waiting thread reads with wait_for_kit. The first create_window or start
 * claims the main thread, and a window that goes fires its closed handlers and has the kit forget
 * it, ending the loop with the last one.
 */
#include "kit/kit_base.h"

#include <chrono>
#include <future>
#include <string>

#include "base/error.h"
#include "kit/bridge_protocol.h"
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
    // Equal presence means both or neither: url and html both set gives true == true, neither
    // gives false == false, and either way it raises.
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

WindowBase::WindowBase(KitBase& kit, WindowOptions options) : kit_(kit.weak_from_this()), options_(std::move(options)) {
    visible_ = !options_.hidden;
    if (options_.js_api) token_ = bridge_protocol::new_token();
}

namespace {

[[noreturn]] void throw_closed() { throw base::RuntimeError("the window is closed"); }

}  // namespace

void WindowBase::require_open() const {
    if (closed()) throw_closed();
}

bool WindowBase::run_on_kit_main(std::function<void()> task) {
    std::optional<std::future<void>> done;
    {
        auto kit = kit_.lock();
        if (!kit) return false;
        done = kit->run_here_or_post(std::move(task));
    }
    // No future means the task already ran on this thread, and any exception it raised has already
    // left through the call above.
    if (!done) return true;
    try {
        done->get();
    } catch (const std::future_error& e) {
        // A broken promise means the kit dropped the queued task unrun; an exception the task
        // itself raised is rethrown by get() unchanged.
        if (e.code() != std::future_errc::broken_promise) throw;
        return false;
    }
    return true;
}

template <class T>
T WindowBase::wait_for_kit(std::future<T>& answer) {
    // On the main thread a plain get() would block the very loop that must deliver the answer, so
    // the kit turns its loop until the answer is ready.
    if (auto kit = kit_.lock(); kit && kit->on_main_thread()) return kit->wait_turning_loop(answer);
    try {
        return answer.get();
    } catch (const std::future_error& e) {
        if (e.code() != std::future_errc::broken_promise) throw;
        throw_closed();
    }
}

void WindowBase::show() {
    bool ran = run_on_kit_main([this] {
        // Checked again on the main thread, since the window may have closed while the task waited
        // in the queue.
        require_open();
        show_impl();
        visible_ = true;
    });
    if (!ran) throw_closed();
}

void WindowBase::restore() {
    bool ran = run_on_kit_main([this] {
        require_open();
        restore_impl();
        visible_ = true;
    });
    if (!ran) throw_closed();
}

void WindowBase::destroy() {
    run_on_kit_main([this] {  // nothing to do once the kit is gone
        // Tested on closed_ rather than through require_open, so destroying an already closed
        // window does nothing instead of raising.
        if (closed_) return;
        destroy_impl();
    });
}

std::string WindowBase::get_current_url() {
    std::string url;
    bool ran = run_on_kit_main([&] {
        require_open();
        url = current_url_impl();
    });
    if (!ran) throw_closed();
    return url;
}

base::Json WindowBase::evaluate_js(std::string_view script_view) {
    std::string script(script_view);
    struct Outcome {
        std::optional<std::string> json;
        std::optional<std::string> error;
    };
    // Only the script's callback holds the promise: should the kit drop it, the wait ends.
    auto ready = std::make_shared<std::promise<Outcome>>();
    auto future = ready->get_future();
    bool ran = run_on_kit_main([&] {
        require_open();
        // The callback may run from the main loop after this task has returned. The promise is
        // moved into it, so a callback dropped unrun breaks the promise and ends the wait.
        begin_evaluate_impl(script, [ready = std::move(ready)](std::optional<std::string> json,
                                                               std::optional<std::string> error) {
            ready->set_value(Outcome{std::move(json), std::move(error)});
        });
    });
    if (!ran) throw_closed();
    Outcome outcome = wait_for_kit(future);
    // An error wins over any value; no JSON (an undefined value) and text that does not parse both
    // give null.
    if (outcome.error) throw base::RuntimeError("script failed: " + *outcome.error);
    if (!outcome.json) return nullptr;
    try {
        return base::json::parse(*outcome.json);
    } catch (const std::exception&) {
        return nullptr;
    }
}

base::Json WindowBase::call_bridge(std::string_view method, const base::Json& args) {
    if (!options_.js_api) throw base::RuntimeError("the window offers no bridge");
    // Only the reply holds the promise: should the kit drop it, the wait ends.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::string message = bridge_protocol::call_message(token_, method, args);
    bool ran = run_on_kit_main([&] {
        require_open();
        auto reply = [answer = std::move(answer)](std::string envelope) { answer->set_value(std::move(envelope)); };
        // A refusal becomes an exception that run_on_kit_main carries back to the calling thread.
        if (!receive_bridge_message(message, std::move(reply))) throw base::RuntimeError("the bridge message was refused");
    });
    if (!ran) throw_closed();
    return bridge_protocol::settle(wait_for_kit(future));
}

bool WindowBase::receive_bridge_message(std::string_view text, std::function<void(std::string)> reply,
                                        std::function<bool(std::string)> pieces) {
    // Both the sender's token and the page the window shows must be ours: a frame of another
    // origin can post to the channel but never learns the token.
    std::optional<std::string> body;
    // The checks short-circuit: without a bridge, or once closed, nothing is stripped, and
    // strip_token gives nothing when the token does not match.
    if (options_.js_api && !closed_ && message_from_own_page_impl()) body = bridge_protocol::strip_token(text, token_);
    if (!body) {
        logger().warning("refused a bridge message from " + (closed_ ? std::string("(no page)") : current_url_impl()));
        return false;
    }
    auto self = shared_from_this();
    bridge_protocol::answer_on_pool_thread(options_.js_api, std::move(*body),
                                           [self, reply = std::move(reply)](std::string envelope) {
                                               // Moved, never copied: an answer may be tens of megabytes.
                                               if (auto kit = self->kit_.lock())
                                                   kit->post_to_main([reply, envelope = std::move(envelope)]() mutable {
                                                       reply(std::move(envelope));
                                                   });
                                           },
                                           std::move(pieces));
    return true;
}

void WindowBase::page_loaded() { loaded_.fire(shared_from_this(), "loaded"); }

void WindowBase::window_gone() {
    // exchange lets only the first call do the work, however often the window is reported gone.
    if (closed_.exchange(true)) return;
    visible_ = false;
    auto self = shared_from_this();
    // Handlers fire after closed_ is set, so they see closed() true; forget comes last because it
    // may end the loop.
    closed_handlers_.fire(self, "closed");
    if (auto kit = kit_.lock()) kit->forget(self);
}

std::shared_ptr<Window> KitBase::create_window(WindowOptions options) {
    check_options(options);
    // Claimed before run_on_main, so the first thread to make a window becomes the main thread and
    // the task runs inline here rather than being posted to a loop nobody turns.
    main_.claim();
    std::shared_ptr<WindowBase> window;
    run_on_main([&] {
        window = create_window_impl(std::move(options));
        std::lock_guard lock(mutex_);
        windows_.push_back(window);
    });
    return window;
}

std::vector<std::shared_ptr<Window>> KitBase::windows() {
    std::lock_guard lock(mutex_);
    return {windows_.begin(), windows_.end()};
}

std::vector<std::shared_ptr<WindowBase>> KitBase::open_windows() {
    std::lock_guard lock(mutex_);
    return windows_;
}

void KitBase::start(bool debug, std::optional<std::string> icon, std::function<void()> worker) {
    main_.claim();
    if (!main_.is_current()) throw base::RuntimeError("the GUI loop must run on the main thread");
    if (debug) logger().set_level(Level::Debug);
    prepare_loop_impl(debug, icon);
    // Started before the empty check, so the worker runs even when start returns at once.
    if (worker) std::thread(std::move(worker)).detach();
    if (open_windows().empty()) return;
    run_loop_impl();
}

void KitBase::run_on_main(std::function<void()> task) {
    if (auto queued = run_here_or_post(std::move(task))) queued->get();
}

std::optional<std::future<void>> KitBase::run_here_or_post(std::function<void()> task) {
    // Before any thread has claimed the main thread, the task runs inline on whichever thread
    // calls.
    if (!main_.claimed() || main_.is_current()) {
        task();
        return std::nullopt;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // The task's exception reaches the waiting thread through the promise; a kit that destroys
    // this task unrun destroys done with it, breaking the promise.
    post_to_main([task = std::move(task), done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    return result;
}

void KitBase::forget(const std::shared_ptr<WindowBase>& window) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase(windows_, window);
        last = windows_.empty();
    }
    if (last) quit_loop_impl();
}

}  // namespace kit::detail
