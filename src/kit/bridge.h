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
    // call runs on a worker thread of its own (from a bounded pool for its lane), so calls
    // may overlap; a call its lane cannot start is rejected without reaching this.
    virtual base::Json call(std::string_view method, const base::Json& args) = 0;

    // Where the items of a list answer go, one by one, as the method makes them.
    class ListOut {
    public:
        virtual void push_back(const base::Json& item) = 0;

    protected:
        ~ListOut() = default;
    };

    // The same call for the methods whose answer, a list, may be too large to be held whole
    // on its way to the page: each item is handed to `out` as soon as it is made, and the
    // kit may send it on before the last one exists. False, with nothing run, for every
    // other method (call() then serves it). The items hold no NaN or infinity, and the page
    // sees what call() would have given it. An exception from `out` (the page is gone) ends
    // the call with that exception.
    virtual bool call_to_list(std::string_view method, const base::Json& args, ListOut& out) {
        (void)method;
        (void)args;
        (void)out;
        return false;
    }

    // How a method holds its thread, which decides the threads it runs on. Each lane has
    // threads of its own, so calls of one lane never hold back those of another.
    enum class Lane {
        Quick,     // returns soon; past its lane's bound it waits its turn
        Transfer,  // holds its thread for a whole transfer (an upload); past the bound it waits its turn
        Walk,      // walks a drive (a listing, a scan); may take many seconds; past the bound it waits its turn
        Wait,      // blocks until something outside happens (a sign-in callback); past the bound it is refused
        Record,    // waits for a record store's rewrite, which the calls waiting with it share; past the bound it waits its turn
    };
    virtual Lane lane(std::string_view method) const {
        (void)method;
        return Lane::Quick;
    }
};

}  // namespace kit
