#pragma once
// The bridge object: the one object whose public methods the web interface calls. Each
// method is a thin forward to the module that does the work; the object's only state is
// the upload cancel event that all of its uploads share.
//
// Every call runs on a worker thread of its own (the window kit's bounded pools, one per
// lane), so methods may run at the same time as each other and as themselves; the object
// takes no lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/json.h"
#include "kit/bridge.h"

namespace core::api {

class Api : public kit::Bridge, public std::enable_shared_from_this<Api> {
public:
    Api() = default;  // no file, network or window work, no thread

    // The public method names, in class order.
    std::vector<std::string> methods() const override;
    // Runs a method with the page's positional arguments. The argument count is checked
    // before the method runs (TypeError); an unknown or private name is a KeyError.
    base::Json call(std::string_view method, const base::Json& args) override;
    // The same for the listing of every file below a folder, which may run to hundreds of
    // thousands of files: each item handed to `out` as the walk finds it, so the page can
    // read the first while the walk goes on. False for every other method.
    bool call_to_list(std::string_view method, const base::Json& args, ListOut& out) override;
    // The method's lane, as its row in the method table (api.cpp) gives it: that table is
    // the one list of lanes. An unknown name is Quick.
    Lane lane(std::string_view method) const override;

    // The cancel event that start_upload_batch clears and cancel_upload sets.
    base::Event& cancel_event() { return cancel_upload_; }

private:
    base::Event cancel_upload_;
};

}  // namespace core::api
