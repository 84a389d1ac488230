// A kit without a display for tests of flows that open windows: windows are records,
// the "GUI loop" runs queued main-thread tasks until the last window is destroyed, and
// bridge calls (headless_call) travel the same protocol as a page's.
#include <chrono>
#include <condition_variable>
#include <deque>

#include "base/error.h"
#include "kit/kit.h"
#include "kit/kit_base.h"

namespace kit {
namespace {

constexpr int LOAD_DELAY_MS = 50;

class HeadlessWindow : public detail::WindowBase {
public:
    using WindowBase::WindowBase;
    using WindowBase::page_loaded;

protected:
    void show_impl() override {}
    void restore_impl() override {}
    void destroy_impl() override { window_gone(); }
    void begin_evaluate_impl(const std::string&, EvaluateDone done) override { done(std::nullopt, std::nullopt); }
    std::string current_url_impl() override {
        return options().url ? "file://" + *options().url : "about:blank";
    }
};

class HeadlessKit : public detail::KitBase {
public:
    void post_to_main(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }

protected:
    std::shared_ptr<detail::WindowBase> create_window_impl(WindowOptions options) override {
        auto window = std::make_shared<HeadlessWindow>(*this, std::move(options));
        // Like a real page, the load finishes a moment later on the running loop, after
        // the caller (on any thread) had the chance to add its handlers.
        std::thread([kit = shared_from_this(), window] {
            std::this_thread::sleep_for(std::chrono::milliseconds(LOAD_DELAY_MS));
            kit->post_to_main([window] {
                if (!window->closed()) window->page_loaded();
            });
        }).detach();
        return window;
    }

    void prepare_loop_impl(bool, const std::optional<std::string>&) override {}

    void run_loop_impl() override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            if (open_windows().empty()) break;
            cv_.wait(lock);
        }
    }

    void quit_loop_impl() override {
        std::lock_guard lock(mutex_);  // the loop is either waiting or sees no window left
        cv_.notify_all();
    }

    void turn_loop_once_impl() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

std::shared_ptr<Kit> make_headless_kit() { return std::make_shared<HeadlessKit>(); }

base::Json headless_call(Window& window, std::string_view method, const base::Json& args) {
    auto* headless = dynamic_cast<HeadlessWindow*>(&window);
    if (headless == nullptr) throw base::RuntimeError("not a window of the headless kit");
    return headless->call_bridge(method, args);
}

}  // namespace kit
