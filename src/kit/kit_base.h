#pragma once
// The base both kits build on; not for callers outside the kit. The public operations
// hold the rules every kit shares (they run on the main thread, raise on a closed window,
// keep the window list and the handlers); a kit supplies only the *_impl steps, which are
// always called on the main thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/kit.h"

namespace kit::detail {

// Handler lists of a window; each event runs every handler on one new thread that keeps
// the window alive.
class HandlerSet {
public:
    void add(Window::Handler handler);
    void fire(std::shared_ptr<Window> window, const char* event_name) const;

private:
    mutable std::mutex mutex_;
    std::vector<Window::Handler> handlers_;
};

// Raises base::ValueError unless the options name exactly one page (a path or inline HTML).
void check_options(const WindowOptions& options);

// The thread that runs the GUI loop: the first one that made a window or started a loop.
class MainThread {
public:
    void claim();  // first caller wins
    bool is_current() const;
    bool claimed() const;

private:
    mutable std::mutex mutex_;
    std::thread::id id_{};
};

class KitBase;

class WindowBase : public Window, public std::enable_shared_from_this<WindowBase> {
public:
    // The JSON text of a script's value (nothing for undefined), or the error's text.
    using EvaluateDone = std::function<void(std::optional<std::string> json, std::optional<std::string> error)>;

    WindowBase(KitBase& kit, WindowOptions options);

    std::string title() const final { return options_.title; }
    bool visible() const final { return visible_ && !closed(); }
    // A window whose kit is gone is as closed as one that was destroyed.
    bool closed() const final { return closed_ || kit_.expired(); }
    void show() final;
    void restore() final;
    void destroy() final;
    base::Json evaluate_js(std::string_view script) final;
    std::string get_current_url() final;
    void on_loaded(Handler handler) final { loaded_.add(std::move(handler)); }
    void on_closed(Handler handler) final { closed_handlers_.add(std::move(handler)); }

    // What the page's window.tavlin.api.<method>(...args) does, from any thread: the call
    // goes through the same message, token check and envelope as the page's.
    base::Json call_bridge(std::string_view method, const base::Json& args);

    // Main thread: the kit applies its loop's switches to each window.
    virtual void set_debug_impl(bool) {}
    virtual void set_icon_impl(const std::string&) {}

protected:
    virtual void show_impl() = 0;
    virtual void restore_impl() = 0;
    virtual void destroy_impl() = 0;  // the kit calls window_gone() once it is gone
    virtual void begin_evaluate_impl(const std::string& script, EvaluateDone done) = 0;
    virtual std::string current_url_impl() = 0;
    // Whether a bridge message comes from the window's own page (the GTK kit checks the
    // origin of what the view shows).
    virtual bool message_from_own_page_impl() const { return true; }

    // Main thread. A message posted on the bridge channel: answered through `reply` (on the
    // main thread), or refused (logged; false) without reaching the bridge. With `pieces`,
    // a list answer goes ahead in pieces through it, from the call's worker thread
    // (bridge_protocol::PieceSender).
    bool receive_bridge_message(std::string_view text, std::function<void(std::string envelope)> reply,
                                std::function<bool(std::string script)> pieces = nullptr);

    // Main thread: after each page load, and once when the window is gone for good.
    void page_loaded();
    void window_gone();

    const WindowOptions& options() const { return options_; }
    const std::string& token() const { return token_; }
    void require_open() const;

private:
    // Runs `task` on the kit's main thread and waits for it; false when the kit was gone
    // before the task ran. The kit is held only to hand the task over: a handler thread
    // may outlive its kit, and a kit that goes drops the tasks still in its queue.
    bool run_on_kit_main(std::function<void()> task);
    // Waits for an answer the main thread gives (on the main thread turning the loop); a
    // kit gone without answering raises as a closed window does.
    template <class T>
    T wait_for_kit(std::future<T>& answer);

    // Weak: a handler thread keeps its window alive, and must not keep the kit (nor the
    // kit its windows) alive with it.
    std::weak_ptr<KitBase> kit_;
    WindowOptions options_;
    std::string token_;  // what marks the page script's own messages; empty without a bridge
    std::atomic<bool> visible_{false};
    std::atomic<bool> closed_{false};
    HandlerSet loaded_;
    HandlerSet closed_handlers_;
};

class KitBase : public Kit, public std::enable_shared_from_this<KitBase> {
public:
    std::shared_ptr<Window> create_window(WindowOptions options) final;
    std::vector<std::shared_ptr<Window>> windows() final;
    void start(bool debug, std::optional<std::string> icon, std::function<void()> worker) final;
    void run_on_main(std::function<void()> task) final;
    // Runs `task` at once when this thread may, or queues it for the main thread; the
    // future breaks its promise when the kit is gone before the task ran.
    std::optional<std::future<void>> run_here_or_post(std::function<void()> task);

    bool on_main_thread() const { return main_.is_current(); }
    // Waits for `answer`; on the main thread it turns the loop meanwhile, or nothing would
    // ever deliver it.
    template <class T>
    T wait_turning_loop(std::future<T>& answer) {
        if (on_main_thread())
            while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) turn_loop_once_impl();
        return answer.get();
    }
    // Main thread: a window is gone; the loop ends with the last one.
    void forget(const std::shared_ptr<WindowBase>& window);

protected:
    // All on the main thread.
    virtual std::shared_ptr<WindowBase> create_window_impl(WindowOptions options) = 0;
    virtual void prepare_loop_impl(bool debug, const std::optional<std::string>& icon) = 0;
    virtual void run_loop_impl() = 0;   // returns once quit_loop_impl was called
    virtual void quit_loop_impl() = 0;
    virtual void turn_loop_once_impl() = 0;  // waits for and carries out one piece of work

    std::vector<std::shared_ptr<WindowBase>> open_windows();

private:
    MainThread main_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<WindowBase>> windows_;
};

}  // namespace kit::detail
