// A kit without a display for tests of flows that open windows: windows are records,
// the "GUI loop" runs queued main-thread tasks until the last window is destroyed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>

#include "base/error.h"
#include "kit/detail.h"
#include "kit/kit.h"
#include "kit/log.h"

namespace kit {
namespace {

class HeadlessKit;

constexpr int LOAD_DELAY_MS = 50;

class HeadlessWindow : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessKit& kit, WindowOptions options) : kit_(kit), options_(std::move(options)) {
        visible_ = !options_.hidden;
    }

    std::string title() const override { return options_.title; }
    bool visible() const override { return visible_ && !closed_; }
    bool closed() const override { return closed_; }
    void show() override;
    void restore() override;
    void destroy() override;
    base::Json evaluate_js(std::string_view) override;
    std::string get_current_url() override;
    void on_loaded(Handler handler) override { loaded_.add(std::move(handler)); }
    void on_closed(Handler handler) override { closed_handlers_.add(std::move(handler)); }

    void fire_loaded() { loaded_.fire(shared_from_this(), "loaded"); }
    void mark_closed() {
        closed_ = true;
        closed_handlers_.fire(shared_from_this(), "closed");
    }

private:
    void require_open() const {
        if (closed_) throw base::RuntimeError("the window is closed");
    }

    HeadlessKit& kit_;
    WindowOptions options_;
    std::atomic<bool> visible_{true};
    std::atomic<bool> closed_{false};
    detail::HandlerSet loaded_;
    detail::HandlerSet closed_handlers_;
};

class HeadlessKit : public Kit, public std::enable_shared_from_this<HeadlessKit> {
public:
    std::shared_ptr<Window> create_window(WindowOptions options) override {
        detail::check_options(options);
        main_.claim();
        std::shared_ptr<HeadlessWindow> window;
        run_on_main([&] {
            window = std::make_shared<HeadlessWindow>(*this, std::move(options));
            {
                std::lock_guard lock(mutex_);
                windows_.push_back(window);
            }
            // Like a real page, the load finishes a moment later on the running loop, after
            // the caller (on any thread) had the chance to add its handlers.
            std::thread([kit = shared_from_this(), window] {
                std::this_thread::sleep_for(std::chrono::milliseconds(LOAD_DELAY_MS));
                kit->post_to_main([window] {
                    if (!window->closed()) window->fire_loaded();
                });
            }).detach();
        });
        return window;
    }

    std::vector<std::shared_ptr<Window>> windows() override {
        std::lock_guard lock(mutex_);
        return {windows_.begin(), windows_.end()};
    }

    void start(bool debug, std::optional<std::string>, std::function<void()> worker) override {
        main_.claim();
        if (!main_.is_current()) throw base::RuntimeError("the GUI loop must run on the main thread");
        if (debug) logger().set_level(Level::Debug);
        if (worker) std::thread(std::move(worker)).detach();
        std::unique_lock lock(mutex_);
        running_ = true;
        for (;;) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            if (windows_.empty()) break;
            cv_.wait(lock);
        }
        running_ = false;
    }

    void run_on_main(std::function<void()> task) override {
        detail::run_and_wait(main_, std::move(task), [this](std::function<void()> t) { post_to_main(std::move(t)); });
    }

    void post_to_main(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }

    void remove(const std::shared_ptr<HeadlessWindow>& window) {
        {
            std::lock_guard lock(mutex_);
            std::erase(windows_, window);
        }
        cv_.notify_all();
    }

private:
    detail::MainThread main_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

void HeadlessWindow::show() {
    kit_.run_on_main([this] {
        require_open();
        visible_ = true;
    });
}

void HeadlessWindow::restore() {
    kit_.run_on_main([this] { require_open(); });
}

void HeadlessWindow::destroy() {
    kit_.run_on_main([this] {
        if (closed_) return;
        auto self = shared_from_this();
        mark_closed();
        kit_.remove(self);
    });
}

base::Json HeadlessWindow::evaluate_js(std::string_view) {
    kit_.run_on_main([this] { require_open(); });
    return nullptr;
}

std::string HeadlessWindow::get_current_url() {
    std::string url;
    kit_.run_on_main([&] {
        require_open();
        url = options_.url ? "file://" + *options_.url : "about:blank";
    });
    return url;
}

}  // namespace

std::shared_ptr<Kit> make_headless_kit() { return std::make_shared<HeadlessKit>(); }

}  // namespace kit
