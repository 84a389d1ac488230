#include "kit/bridge_protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/hash.h"
#include "base/text.h"
#include "kit/internal/call_pool.h"
#include "kit/log.h"

namespace kit::bridge_protocol {
namespace {

// Defines window.tavlin in the top frame of the window's own origin only; the token
// marks messages that come from this script, so no other frame's post is answered.
constexpr std::string_view PAGE_SCRIPT = R"JS((function () {
  'use strict';
  var ORIGIN = @ORIGIN@, TOKEN = @TOKEN@, METHODS = @METHODS@;
  if (window.top !== window || location.origin !== ORIGIN) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tavlin;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse, stringify = JSON.stringify, slice = Array.prototype.slice;
  var define = Object.defineProperty;
  var NUMBERS = {'NaN': NaN, 'Infinity': Infinity, '-Infinity': -Infinity};
  // Puts the non-finite numbers, which JSON cannot carry, back at their places.
  function restore(result, places) {
    if (!places) return result;
    for (var i = 0; i < places.length; i++) {
      var path = places[i][0], value = NUMBERS[places[i][1]];
      if (path.length === 0) { result = value; continue; }
      var target = result;
      for (var j = 0; j < path.length - 1; j++) target = target[path[j]];
      define(target, String(path[path.length - 1]),
             {value: value, writable: true, enumerable: true, configurable: true});
    }
    return result;
  }
  function settle(text) {
    var envelope = parse(text);
    if (envelope.ok) return restore(envelope.r, envelope.n);
    var e = envelope.e, error = new Error(e.message);
    define(error, 'name', {value: e.name, writable: true, configurable: true});
    define(error, 'stack', {value: e.stack, writable: true, configurable: true});
    throw error;
  }
  function send(kind, method, args) {
    return post(TOKEN + '\n' + stringify({k: kind, m: method, a: args})).then(settle);
  }
  var api = Object.create(null);
  METHODS.forEach(function (name) {
    api[name] = function () { return send('call', name, slice.call(arguments)); };
  });
  Object.freeze(api);
  var tavlin = Object.freeze({
    api: api,
    methods: function () { return send('methods', '', []); }
  });
  define(window, 'tavlin', {value: tavlin, enumerable: true});
  function ready() { window.dispatchEvent(new Event('tavlinready')); }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, {once: true});
  } else {
    ready();
  }
})();
)JS";

const char* non_finite_name(double x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "Infinity" : "-Infinity";
}

// Replaces every non-finite number below `value` by null and notes its place.
void take_non_finite(base::Json& value, base::Json& path, base::Json& places) {
    if (value.is_number_float()) {
        double x = value.get<double>();
        if (std::isfinite(x)) return;
        places.push_back(base::Json::array({path, non_finite_name(x)}));
        value = nullptr;
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            path.push_back(key);
            take_non_finite(member, path, places);
            path.erase(path.size() - 1);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.push_back(i);
            take_non_finite(value[i], path, places);
            path.erase(path.size() - 1);
        }
    }
}

std::string error_envelope(const std::string& name, const std::string& message, const std::string& stack) {
    base::Json e = base::Json::object();
    e["ok"] = false;
    e["e"] = base::Json{{"message", message}, {"name", name}, {"stack", stack}};
    return base::json::dump(e);
}

// The method a request names; empty when it names none.
std::string method_of(const base::Json& request) {
    if (request.is_object() && request.contains("m") && request.at("m").is_string()) return request.at("m").get<std::string>();
    return {};
}

base::Json run(Bridge& bridge, const base::Json& request, const std::string& method) {
    if (!request.is_object()) throw base::TypeError("a bridge request must be an object");
    std::string kind = request.at("k").get<std::string>();
    (void)request.at("m").get<std::string>();
    if (kind == "methods") {
        base::Json names = base::Json::array();
        for (const std::string& name : public_methods(bridge)) names.push_back(name);
        return names;
    }
    if (kind != "call") throw base::ValueError("unknown bridge request kind " + kind);
    std::vector<std::string> names = bridge.methods();
    if (!is_public_name(method) || std::find(names.begin(), names.end(), method) == names.end())
        throw base::KeyError("no bridge method named " + method);
    const base::Json& args = request.at("a");
    if (!args.is_array()) throw base::TypeError("bridge arguments must be a list");
    return bridge.call(method, args);
}

// The error envelope of a call that failed with `e`, written to the kit's log at error
// level with the same stack text the page gets.
std::string failed(const std::exception& e, const std::string& method) {
    std::string name = base::error_type_name(e);
    std::string stack = name + ": " + e.what() + "\n    at tavlin.api." + method + " (native bridge)";
    // The message may carry the page's own text: masked before the description quotes it.
    logger().error("bridge call " + method + " failed: " + base::describe_error(e, &masked), stack);
    return error_envelope(name, e.what(), stack);
}

// The envelope of a parsed request, whatever the call ends with: an answer that is never
// sent leaves the page's promise waiting for good.
std::string answer_request(Bridge& bridge, const base::Json& request) {
    const std::string method = method_of(request);
    try {
        return ok_envelope(run(bridge, request, method));
    } catch (const std::exception& e) {
        return failed(e, method);
    } catch (...) {
        return failed(base::RuntimeError("the call ended with an error that is no exception"), method);
    }
}

base::Json settle_envelope(const base::Json& envelope) {
    if (!envelope.is_object() || !envelope.contains("ok") || !envelope.at("ok").is_boolean())
        throw base::ValueError("not a bridge answer");
    if (!envelope.at("ok").get<bool>()) {
        const base::Json& e = envelope.at("e");
        throw CallError(e.at("name").get<std::string>(), e.at("message").get<std::string>(),
                        e.at("stack").get<std::string>());
    }
    base::Json result = envelope.at("r");
    if (!envelope.contains("n")) return result;
    for (const base::Json& place : envelope.at("n")) {
        const std::string& which = place.at(1).get_ref<const std::string&>();
        double value = which == "NaN"        ? std::numeric_limits<double>::quiet_NaN()
                       : which == "Infinity" ? std::numeric_limits<double>::infinity()
                                             : -std::numeric_limits<double>::infinity();
        base::Json* target = &result;
        for (const base::Json& step : place.at(0))
            target = step.is_string() ? &target->at(step.get<std::string>()) : &target->at(step.get<std::size_t>());
        *target = value;
    }
    return result;
}

}  // namespace

bool is_public_name(std::string_view name) { return !name.empty() && name.front() != '_'; }

std::vector<std::string> public_methods(const Bridge& bridge) {
    std::vector<std::string> names;
    for (std::string& name : bridge.methods())
        if (is_public_name(name)) names.push_back(std::move(name));
    return names;
}

std::string page_script(std::string_view origin, std::string_view token, const std::vector<std::string>& methods) {
    base::Json names = base::Json::array();
    for (const std::string& name : methods)
        if (is_public_name(name)) names.push_back(name);
    std::string source(PAGE_SCRIPT);
    source = base::replace_all(source, "@ORIGIN@", base::json::dump(std::string(origin)));
    source = base::replace_all(source, "@TOKEN@", base::json::dump(std::string(token)));
    source = base::replace_all(source, "@METHODS@", base::json::dump(names));
    return source;
}

std::string new_token() { return base::hash::to_hex(base::hash::random_bytes(24)); }

std::string call_message(std::string_view token, std::string_view method, const base::Json& args) {
    base::Json request = base::Json::object();
    request["k"] = "call";
    request["m"] = std::string(method);
    request["a"] = args;
    return std::string(token) + "\n" + base::json::dump(request);
}

std::optional<std::string> strip_token(std::string_view message, std::string_view token) {
    if (token.empty() || message.size() <= token.size() || message.compare(0, token.size(), token) != 0 ||
        message[token.size()] != '\n')
        return std::nullopt;
    return std::string(message.substr(token.size() + 1));
}

std::string ok_envelope(const base::Json& result) {
    base::Json envelope = base::Json::object();
    envelope["ok"] = true;
    envelope["r"] = result;
    base::Json path = base::Json::array();
    base::Json places = base::Json::array();
    take_non_finite(envelope["r"], path, places);
    if (!places.empty()) envelope["n"] = std::move(places);
    return base::json::dump(envelope);
}

std::string answer(Bridge& bridge, std::string_view body) {
    base::Json request;
    try {
        request = base::json::parse(body);
    } catch (const std::exception& e) {
        return failed(e, "");
    }
    return answer_request(bridge, request);
}

void answer_on_pool_thread(std::shared_ptr<Bridge> bridge, std::string body,
                           std::function<void(std::string envelope)> reply) {
    // Read here, on the calling thread, because the method decides the lane.
    auto request = std::make_shared<base::Json>();
    try {
        *request = base::json::parse(body);
    } catch (const std::exception& e) {
        reply(failed(e, ""));
        return;
    }
    const std::string method = method_of(*request);
    const bool call = request->is_object() && request->contains("k") && request->at("k") == "call";
    const Bridge::Lane lane = call ? bridge->lane(method) : Bridge::Lane::Quick;
    auto outcome = detail::bridge_call_pool(lane).submit([bridge, request, reply] {
        std::string envelope;
        try {
            envelope = answer_request(*bridge, *request);
        } catch (...) {
            // Even the error answer could not be built (no memory left): a fixed text needs
            // nothing built, and the page still learns that its call failed.
            envelope = R"({"ok": false, "e": {"message": "the bridge could not build this call's answer", )"
                       R"("name": "RuntimeError", "stack": "RuntimeError: the bridge could not build this call's answer"}})";
            try {
                logger().error("a bridge call's answer could not be built; the call was rejected");
            } catch (...) {
            }
        }
        reply(std::move(envelope));
    });
    if (detail::CallPool::accepted(outcome)) return;
    std::string why = outcome == detail::CallPool::Start::Full
                          ? "too many bridge calls are waiting at once; this one was not started"
                          : "no thread could be started for this bridge call";
    reply(failed(base::RuntimeError(why), method));
}

base::Json settle(std::string_view text) {
    try {
        return settle_envelope(base::json::parse(text));
    } catch (const base::Json::exception& e) {
        throw base::ValueError(std::string("not a bridge answer: ") + e.what());
    }
}

}  // namespace kit::bridge_protocol
