#include "kit/internal/call_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kit::internal {

struct CallPool::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;  // each entry has an idle worker waiting for it
    std::size_t max_workers = 0;
    std::chrono::milliseconds idle_limit{0};
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;
    ThreadStarter start_thread;
};

namespace {

void run_dropping_errors(std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // The bridge answers its own errors; anything left must not end the process.
    }
}

void worker_main(const std::shared_ptr<CallPool::State>& s, std::function<void()> task) {
    for (;;) {
        run_dropping_errors(task);
        task = nullptr;
        std::unique_lock lock(s->mutex);
        ++s->idle;
        s->work.wait_for(lock, s->idle_limit, [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        if (s->queue.empty()) {
            --s->workers;
            return;
        }
        task = std::move(s->queue.front());
        s->queue.pop_front();
    }
}

}  // namespace

ThreadStarter std_thread_starter() {
    return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

CallPool::CallPool(std::size_t max_workers, std::chrono::milliseconds idle_limit, ThreadStarter start_thread)
    : state_(std::make_shared<State>()) {
    state_->max_workers = max_workers;
    state_->idle_limit = idle_limit;
    state_->start_thread = std::move(start_thread);
}

CallPool::~CallPool() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
}

CallPool::Start CallPool::submit(std::function<void()> task) {
    ThreadStarter start;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->idle > state_->queue.size()) {
            state_->queue.push_back(std::move(task));
            state_->work.notify_one();
            return Start::Started;
        }
        if (state_->workers >= state_->max_workers) return Start::Full;
        ++state_->workers;  // counted before it runs, so a burst cannot overshoot the bound
        start = state_->start_thread;
    }
    try {
        start([s = state_, task = std::move(task)]() mutable { worker_main(s, std::move(task)); });
        return Start::Started;
    } catch (const std::exception&) {  // std::system_error (EAGAIN), or bad_alloc for its state
        std::lock_guard lock(state_->mutex);
        --state_->workers;
        return Start::NoThread;
    }
}

void CallPool::set_thread_starter(ThreadStarter start_thread) {
    std::lock_guard lock(state_->mutex);
    state_->start_thread = std::move(start_thread);
}

std::size_t CallPool::max_workers() const { return state_->max_workers; }

std::size_t CallPool::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

CallPool& bridge_call_pool() {
    // How many calls the page really runs at once: one upload per physical core at most
    // (the page sizes its batch from get_cpu_core_count; desktops stay within 64), the
    // Google, Apple and reset-link waits (up to 180 s and 600 s each, and a reloaded page
    // leaves its old waits running until they time out, so a few dozen of them), and
    // beside those the quick calls: the log window's poll every 700 ms, the half-second
    // network sample, records. 128 leaves every one of those room at once, while a page
    // gone wild costs at most 128 threads instead of ending the program at the user's
    // thread limit. Workers idle for 30 s leave, so a quiet window holds none.
    static CallPool* pool = new CallPool(128, std::chrono::seconds(30));
    return *pool;
}

}  // namespace kit::internal
