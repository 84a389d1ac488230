#pragma once
// The threads that bridge calls run on: a bounded set of workers, started as calls need
// them and ended after a while without work. A call that finds every worker busy and the
// set full, or whose worker thread cannot be started (the process or user thread limit),
// is not started: submit says so and the caller answers that call alone with an error.
//
//   kit::internal::CallPool pool(8, std::chrono::seconds(30));
//   if (pool.submit([] { slow_work(); }) != kit::internal::CallPool::Start::Started) refuse();
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kit::internal {

// Starts a thread running `body`, detached; raises (std::system_error) when it cannot.
using ThreadStarter = std::function<void(std::function<void()> body)>;
ThreadStarter std_thread_starter();

class CallPool {
public:
    enum class Start { Started, Full, NoThread };

    CallPool(std::size_t max_workers, std::chrono::milliseconds idle_limit,
             ThreadStarter start_thread = std_thread_starter());
    ~CallPool();  // idle workers leave at once, busy ones after their task
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Runs `task` on an idle worker, or on a new one while fewer than max_workers exist.
    // Never raises for want of threads. An exception escaping `task` is dropped.
    Start submit(std::function<void()> task);

    // Replaces how new workers are started (tests make it fail); workers already
    // running are kept.
    void set_thread_starter(ThreadStarter start_thread);

    std::size_t max_workers() const;
    std::size_t workers() const;  // running now, busy or idle

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide pool that every window's bridge calls run on; never destroyed, since
// its workers may still run when the program ends.
CallPool& bridge_call_pool();

}  // namespace kit::internal
