// What masking a log line costs: the masking functions alone on long lines, a second
// launch logging the longest callback URL a command line can carry, and the program
// answering the page's log_diag with a 10 MB text, once and three calls at once on the
// bridge's own pool. Report medians:
//   build/release/bench/redact_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The peak_added_MiB counter is the process's peak resident memory during one iteration
// above its resident memory before it (the peak is reset through /proc/self/clear_refs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/text.h"
#include "core/api.h"
#include "core/diag_log.h"
#include "core/logsafe.h"
#include "core/oauth_bridge.h"
#include "kit/bridge_protocol.h"
#include "proc_status.h"

namespace {

namespace fs = std::filesystem;

// Every "%" of `text` encoded once more.
std::string encode_percent(const std::string& text) { return base::replace_all(text, "%", "%25"); }

// `separator` percent-encoded, then `levels - 1` times more: it appears after `levels` passes.
std::string nested(char separator, int levels) {
    std::string text = base::percent_encode(std::string(1, separator), [](unsigned char) { return false; });
    for (int i = 1; i < levels; ++i) text = encode_percent(text);
    return text;
}

// The shapes that cost masking the most: one secret 63 levels down before a long plain
// stretch (every depth is decoded over the whole line, whatever an entry's cut keeps), and many secrets nested 1 to 10
// levels with mixed-case hex, "+" for blanks and separators encoded at other depths.
std::string deep_secret_line(std::size_t size) {
    return "pelmo://app-open?oid" + nested('=', 63) + "x&state=" + std::string(size, 'a');
}

std::string many_secrets_line(std::size_t size) {
    std::string line = "pelmo://app-open?";
    const char* names[] = {"oid", "ResetPassCode", "access_token", "CODE", "id_token"};
    for (int i = 0; line.size() < size; ++i) {
        std::string value = "v" + std::to_string(i) + "+x%2b" + std::string(64, 'q');
        line += names[i % 5] + nested('=', 1 + i % 10) + value + nested(i % 2 ? '&' : '#', 1 + (i * 3) % 10);
        if (i % 7 == 0) line += "%7b%22password%22%3a%20%22" + value + "%22%7d&";
    }
    return line;
}

long rss_kb() { return bench::status_kb("VmRSS"); }

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_added_mib(long rss_before_kb) {
    return static_cast<double>(bench::status_kb("VmHWM") - rss_before_kb) / 1024.0;
}

void masking_alone(benchmark::State& state, std::string (*shape)(std::size_t), bool entry) {
    const std::string line = shape(static_cast<std::size_t>(state.range(0)));
    double peak = 0;
    for (auto _ : state) {
        const long before = rss_kb();
        reset_peak();
        std::string shown = entry ? core::logsafe::redact_entry(line) : core::logsafe::redact_encoded(line);
        benchmark::DoNotOptimize(shown);
        peak = std::max(peak, peak_added_mib(before));
    }
    state.counters["line_bytes"] = static_cast<double>(line.size());
    state.counters["peak_added_MiB"] = peak;
}

// A backslash escaped once more at every level ("\x5cx5c...x5cn"): as deep as it is long.
std::string escape_chain_line(std::size_t size) {
    std::string line = "[frontend] \\";
    while (line.size() < size) line += "x5c";
    return line + "ncode=S";
}

void BM_RedactEncoded_DeepSecret(benchmark::State& s) { masking_alone(s, deep_secret_line, false); }
void BM_RedactEntry_EscapeChain(benchmark::State& s) { masking_alone(s, escape_chain_line, true); }
void BM_RedactEncoded_ManySecrets(benchmark::State& s) { masking_alone(s, many_secrets_line, false); }
void BM_RedactEntry_DeepSecret(benchmark::State& s) { masking_alone(s, deep_secret_line, true); }
void BM_RedactEntry_ManySecrets(benchmark::State& s) { masking_alone(s, many_secrets_line, true); }

// Standard output (the tagged writer prints each line) and the log go to throwaway places.
class QuietLog {
public:
    QuietLog() : home_(fs::temp_directory_path() / ("redact_bench." + std::to_string(::getpid()))) {
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        saved_stdout_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietLog() {
        ::dup2(saved_stdout_, STDOUT_FILENO);
        ::close(saved_stdout_);
        fs::remove_all(home_);
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    fs::path home_;
    int saved_stdout_ = -1;
};

// A second launch logs its start line with each argument masked as received, then the
// forwarding line with the URL in its normalised form: the masking a 128 KiB argument
// (MAX_ARG_STRLEN, the most one argument can carry) costs before the launch can end.
void second_launch(benchmark::State& state, std::string (*shape)(std::size_t)) {
    std::string url = shape(128 * 1024);
    url.resize(128 * 1024 - 1);  // the terminating NUL counts
    QuietLog quiet;
    for (auto _ : state) {
        core::diag_log::diag("start argv=" + base::quoted_list({"/opt/tavlin/tavlin", core::logsafe::redact_url(url)}));
        core::diag_log::tagged_log("[oauth_bridge] ", "forwarding " + base::quoted(core::logsafe::redact_url(url, core::oauth_bridge::NORMALIZE_PASSES)));
    }
}

void BM_SecondLaunch_DeepSecretUrl(benchmark::State& s) { second_launch(s, deep_secret_line); }
void BM_SecondLaunch_ManySecretsUrl(benchmark::State& s) { second_launch(s, many_secrets_line); }

// The page's call as the bridge receives it, answered by the program's own Api: argument
// parsing, the call, the tagged writer's masking and both writes.
std::string log_diag_request(std::size_t size) {
    base::Json call = base::Json::object();
    call["k"] = "call";
    call["m"] = "log_diag";
    call["a"] = base::Json::array({deep_secret_line(size)});
    return base::json::dump(call);
}

// Calls sent on the bridge's own pool as the page sends them, counted as they are answered.
struct Answers {
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    bool all_ok = true;
    // When the call was answered, in milliseconds after `since` (negative until then).
    double answered_ms = -1;

    void send(const std::shared_ptr<core::api::Api>& api, const std::string& body,
              std::chrono::steady_clock::time_point since = {}) {
        kit::bridge_protocol::answer_on_pool_thread(api, body, [this, since](std::string envelope) {
            std::lock_guard lock(mutex);
            all_ok = all_ok && envelope.starts_with("{\"ok\": true");
            answered_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
            ++answered;
            done.notify_all();
        });
    }
    void wait_for(int calls) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return answered == calls; });
    }
};

void BM_LogDiagFromPage(benchmark::State& state) {
    const std::string body = log_diag_request(10 << 20);
    auto api = std::make_shared<core::api::Api>();
    const int calls = static_cast<int>(state.range(0));
    QuietLog quiet;
    double peak = 0;
    for (auto _ : state) {
        const long before = rss_kb();
        reset_peak();
        Answers answers;
        for (int i = 0; i < calls; ++i) answers.send(api, body);
        answers.wait_for(calls);
        if (!answers.all_ok) state.SkipWithError("log_diag failed");
        peak = std::max(peak, peak_added_mib(before));
    }
    state.counters["peak_added_MiB"] = peak;
}

// One call whose value is an array of 404 short texts, each a secret 63 percent-encodings
// deep and a line break under 63 levels of "\x5c": costly texts, each of them small.
std::string many_deep_texts_request() {
    std::string escaped = "\\n";
    for (int i = 0; i < 63; ++i) escaped = "\\x5c" + escaped.substr(1);
    base::Json texts = base::Json::array();
    for (int i = 0; i < 404; ++i) {
        texts.push_back("a code" + nested('=', 63) + "S" + std::to_string(i) + " b" + escaped + "otp=T");
    }
    base::Json call = base::Json::object();
    call["k"] = "call";
    call["m"] = "log_diag";
    call["a"] = base::Json::array({texts});
    return base::json::dump(call);
}

// `calls` such calls at once on the bridge's own pool, and one get_drives poll made as they
// start; the poll_ms counter is how long the poll took to answer (median of the iterations).
void BM_LogDiagManyDeepTexts(benchmark::State& state) {
    const std::string body = many_deep_texts_request();
    const std::string poll = R"({"k": "call", "m": "get_drives", "a": []})";
    auto api = std::make_shared<core::api::Api>();
    const int calls = static_cast<int>(state.range(0));
    QuietLog quiet;
    std::vector<double> polls;
    for (auto _ : state) {
        Answers answers, poll_answer;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) answers.send(api, body);
        if (calls > 1) poll_answer.send(api, poll, t0);
        answers.wait_for(calls);
        if (calls > 1) poll_answer.wait_for(1);
        if (!answers.all_ok) state.SkipWithError("log_diag failed");
        if (calls > 1) polls.push_back(poll_answer.answered_ms);
    }
    if (!polls.empty()) {
        std::sort(polls.begin(), polls.end());
        state.counters["poll_ms"] = polls[polls.size() / 2];
    }
}

}  // namespace

BENCHMARK(BM_LogDiagManyDeepTexts)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RedactEntry_EscapeChain)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedactEncoded_DeepSecret)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedactEncoded_ManySecrets)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedactEntry_DeepSecret)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedactEntry_ManySecrets)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecondLaunch_DeepSecretUrl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecondLaunch_ManySecretsUrl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogDiagFromPage)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
