#pragma once
// Benchmarks that drive a real page wait for what its script reports, not for the clock.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.h"
#include "kit/kit.h"

namespace bench {

// Evaluates `expression` in the page until it gives something other than null; gives up
// with an error naming it after `seconds`.
inline base::Json wait_for_page_value(kit::Window& w, const std::string& expression, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        base::Json v = w.evaluate_js(expression);
        if (!v.is_null()) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("gave up after " + std::to_string(seconds) + " s waiting for " + expression);
}

}  // namespace bench
