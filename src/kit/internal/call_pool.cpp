#include "kit/internal/call_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "kit/log.h"

namespace kit::detail {

struct CallPool::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;
    std::size_t max_workers = 0;
    std::chrono::milliseconds idle_limit{0};
    WhenFull when_full = WhenFull::Refuse;
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;
    ThreadStarter start_thread;
};

namespace {

void run_logging_errors(std::function<void()>& task) {
    // Whoever submitted the task answers its own errors; anything left must not end the
    // process, and must not pass unseen either.
    try {
        task();
    } catch (const std::exception& e) {
        logger().error(std::string("a bridge call thread's task failed: ") + e.what());
    } catch (...) {
        logger().error("a bridge call thread's task failed with an error that is no exception");
    }
}

void worker_main(const std::shared_ptr<CallPool::State>& s, std::function<void()> task) {
    for (;;) {
        run_logging_errors(task);
        task = nullptr;
        std::unique_lock lock(s->mutex);
        if (s->queue.empty() && !s->stopping) {
            ++s->idle;
            s->work.wait_for(lock, s->idle_limit, [&] { return !s->queue.empty() || s->stopping; });
            --s->idle;
        }
        if (s->queue.empty() || s->stopping) {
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

CallPool::CallPool(std::size_t max_workers, std::chrono::milliseconds idle_limit, WhenFull when_full,
                   ThreadStarter start_thread)
    : state_(std::make_shared<State>()) {
    state_->max_workers = max_workers;
    state_->idle_limit = idle_limit;
    state_->when_full = when_full;
    state_->start_thread = std::move(start_thread);
}

CallPool::~CallPool() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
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
        if (state_->workers >= state_->max_workers) {
            if (state_->when_full == WhenFull::Refuse) return Start::Full;
            state_->queue.push_back(std::move(task));
            return Start::Queued;
        }
        ++state_->workers;  // counted before it runs, so a burst cannot overshoot the bound
        start = state_->start_thread;
    }
    // The task is shared, not moved in: when no thread starts, it may still wait in line.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    try {
        start([s = state_, shared] { worker_main(s, std::move(*shared)); });
        return Start::Started;
    } catch (const std::exception&) {  // std::system_error (EAGAIN), or bad_alloc for its state
        std::lock_guard lock(state_->mutex);
        --state_->workers;
        // A worker that is busy now comes back to the line when its task ends.
        if (state_->when_full == WhenFull::Refuse || state_->workers == 0) return Start::NoThread;
        state_->queue.push_back(std::move(*shared));
        return Start::Queued;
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

namespace {

// Workers idle for 30 s leave, so a quiet window holds none.
constexpr std::chrono::seconds IDLE_LIMIT{30};

// Calls that return soon (records, drive lists, the log window's poll every 700 ms, the
// half-second network sample) take their turn in line, so a burst of them is answered
// in full rather than refused. A few workers keep the line moving beside a slow one (a
// vault prompt).
constexpr std::size_t QUICK_WORKERS = 16;
// Walks of a drive (listings, scans, the folder check, an upload set's preparation): one
// on a full drive takes many seconds, and the page starts one per click. They share the
// drive's reads, so more threads would not end them sooner; past these they wait their turn.
constexpr std::size_t WALK_WORKERS = 8;
// The page runs eight uploads at a time; a ninth (a new batch while the last one's uploads
// await their answers) waits for one of them to end.
constexpr std::size_t TRANSFER_WORKERS = 8;
// The Google, Apple and reset-link waits (180 s and 600 s each; a reloaded page leaves its
// old waits running until they time out, so a few dozen of them). A wait cannot take a
// turn: one that began late would open the browser late and time out late, so past the
// bound it is refused at once, and a page gone wild costs at most this many threads.
constexpr std::size_t WAIT_WORKERS = 128;
// Records wait for the history's rewrite, and every call waiting then goes into the next
// one, so a burst costs a few rewrites of a long history (each a fraction of a second).
// Among the quick calls they would hold every thread meanwhile and the page's polls would
// queue behind them; here as many as the page confirms at once fold into one rewrite.
constexpr std::size_t RECORD_WORKERS = 32;

}  // namespace

CallPool& bridge_call_pool(Bridge::Lane lane) {
    // Each lane has its own threads, so walks, waits and uploads, however many, never hold
    // back a quick call; together they stay within 192 threads.
    static CallPool* quick = new CallPool(QUICK_WORKERS, IDLE_LIMIT, CallPool::WhenFull::Queue);
    static CallPool* walk = new CallPool(WALK_WORKERS, IDLE_LIMIT, CallPool::WhenFull::Queue);
    static CallPool* transfer = new CallPool(TRANSFER_WORKERS, IDLE_LIMIT, CallPool::WhenFull::Queue);
    static CallPool* wait = new CallPool(WAIT_WORKERS, IDLE_LIMIT, CallPool::WhenFull::Refuse);
    static CallPool* record = new CallPool(RECORD_WORKERS, IDLE_LIMIT, CallPool::WhenFull::Queue);
    switch (lane) {
        case Bridge::Lane::Walk: return *walk;
        case Bridge::Lane::Transfer: return *transfer;
        case Bridge::Lane::Wait: return *wait;
        case Bridge::Lane::Record: return *record;
        case Bridge::Lane::Quick: break;
    }
    return *quick;
}

}  // namespace kit::detail
