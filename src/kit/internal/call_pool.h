#pragma once
// The threads that bridge calls run on: a bounded set of workers, started as calls need
// them and ended after a while without work. A call that finds every worker busy and the
// set full either waits in line for the next free worker (WhenFull::Queue) or is not
// started (WhenFull::Refuse). A call whose thread cannot be started (the process or user
// thread limit) waits in line when the pool is of the queueing kind and has a worker that
// will come back for it; otherwise it is not started. Submit says which, and the caller
// answers a call that was not started alone, with an error.
//
//   kit::detail::CallPool pool(8, std::chrono::seconds(30), kit::detail::CallPool::WhenFull::Queue);
//   if (!kit::detail::CallPool::accepted(pool.submit([] { slow_work(); }))) refuse();
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "kit/bridge.h"

namespace kit::detail {

// Starts a thread running `body`, detached; raises (std::system_error) when it cannot.
using ThreadStarter = std::function<void(std::function<void()> body)>;
ThreadStarter std_thread_starter();

class CallPool {
public:
    enum class WhenFull { Queue, Refuse };
    enum class Start { Started, Queued, Full, NoThread };
    static bool accepted(Start s) { return s == Start::Started || s == Start::Queued; }

    CallPool(std::size_t max_workers, std::chrono::milliseconds idle_limit, WhenFull when_full,
             ThreadStarter start_thread = std_thread_starter());
    // Idle workers leave at once, busy ones after their task; tasks still in line are dropped.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Runs `task` on an idle worker, or on a new one while fewer than max_workers exist, or
    // puts it in line (first come, first served). Never raises for want of threads. An
    // exception escaping `task` is logged and ends only that task.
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

// The process-wide pool that every window's bridge calls of `lane` run on; never
// destroyed, since its workers may still run when the program ends.
CallPool& bridge_call_pool(Bridge::Lane lane);

}  // namespace kit::detail
