#pragma once
// The object that page script reaches as window.tavlin.api: its public method names and
// one entry point that runs a method with the page's positional arguments.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kit {

class Bridge {
public:
    virtual ~Bridge() = default;

    // The names page script may call; a name with a leading underscore is never offered.
    virtual std::vector<std::string> methods() const = 0;

    // Runs `method` with `args`, the JSON array of the page's positional arguments, and
    // returns the value that resolves the page's promise. An exception rejects it. Each
    // call runs on a worker thread of its own (from a bounded pool), so calls may overlap;
    // a call the pool cannot start is rejected without reaching this.
    virtual base::Json call(std::string_view method, const base::Json& args) = 0;
};

}  // namespace kit
