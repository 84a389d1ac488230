// Reading a 40,000-member object with the program's JSON reader against nlohmann's tree-map
// reader (json::parse) on the same text, in the same run. Page arguments, record files and
// page results all go through the reader, so its time must grow with the text, not with the
// square of the member count.
//
//   build/release/bench/json_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

// Mixed members as a record file holds them: integers, floats, names, small arrays.
const std::string& object_text() {
    static const std::string text = [] {
        std::string out = "{";
        for (int i = 0; i < 40000; ++i) {
            if (i) out += ", ";
            const std::string n = std::to_string(i);
            out += "\"clip_" + n + "\": ";
            switch (i % 4) {
                case 0: out += n; break;
                case 1: out += n + ".5"; break;
                case 2: out += "\"2026-12-17_10-" + n + "-front.mp4\""; break;
                default: out += "[" + n + ", true, null]"; break;
            }
        }
        return out + "}";
    }();
    return text;
}

void BM_BaseJsonParse(benchmark::State& state) {
    const std::string& text = object_text();
    for (auto _ : state) {
        base::Json value = base::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BaseJsonParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannJsonParse(benchmark::State& state) {
    const std::string& text = object_text();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
