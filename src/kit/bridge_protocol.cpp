#include "kit/bridge_protocol.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "kit/internal/call_pool.h"
#include "kit/log.h"

namespace kit::bridge_protocol {
namespace {

// The page script's own entry for large answers, on its window.
constexpr std::string_view DELIVER_NAME = "__tavlinAnswer";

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
  var define = Object.defineProperty, isArray = Array.isArray;
  var NUMBERS = {'NaN': NaN, 'Infinity': Infinity, '-Infinity': -Infinity};
  // A large answer comes by a script of the kit's, before the reply that names its key:
  // the envelope with its key as "at", or the text "<key>\n<envelope>". A list answer may
  // come as pieces ({"part": [...]}) in the same two forms, joined here in order. What
  // comes while no call of this page is waiting is dropped.
  var arrived = Object.create(null), pieces = Object.create(null), inFlight = 0;
  define(window, @DELIVER@, {value: function (envelope) {
    if (inFlight === 0) return;
    var key;
    if (typeof envelope === 'string') {
      var cut = envelope.indexOf('\n');
      if (cut <= 0) return;
      key = envelope.slice(0, cut);
      envelope = parse(envelope.slice(cut + 1));
    } else if (envelope !== null && typeof envelope === 'object' && typeof envelope.at === 'string') {
      key = envelope.at;
    } else {
      return;
    }
    var part = envelope.part;
    if (!isArray(part)) { arrived[key] = envelope; return; }
    var list = pieces[key] || (pieces[key] = []);
    for (var i = 0, n = list.length; i < part.length; i++) list[n + i] = part[i];
  }});
  // The list of a call whose answer came in pieces: the pieces, then the envelope's own items.
  function joined(envelope) {
    var list = pieces[envelope.parts] || [], rest = envelope.r;
    delete pieces[envelope.parts];
    if (!envelope.ok) return null;
    for (var i = 0, n = list.length; i < rest.length; i++) list[n + i] = rest[i];
    if (list.length !== envelope.items) throw new Error('the answer of this call did not reach the page');
    return list;
  }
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
    if (typeof envelope.at === 'string') {
      var full = arrived[envelope.at];
      delete arrived[envelope.at];
      if (full === undefined) throw new Error('the answer of this call did not reach the page');
      envelope = full;
    }
    if (typeof envelope.parts === 'string') {
      var list = joined(envelope);
      if (envelope.ok) return list;
    }
    if (envelope.ok) return restore(envelope.r, envelope.n);
    var e = envelope.e, error = new Error(e.message);
    define(error, 'name', {value: e.name, writable: true, configurable: true});
    define(error, 'stack', {value: e.stack, writable: true, configurable: true});
    throw error;
  }
  function done() {
    if (--inFlight === 0) {
      arrived = Object.create(null);
      pieces = Object.create(null);
    }
  }
  function send(kind, method, args) {
    var sent = post(TOKEN + '\n' + stringify({k: kind, m: method, a: args}));
    inFlight++;
    return sent.then(function (text) {
      try { return settle(text); } finally { done(); }
    }, function (e) { done(); throw e; });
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

// Notes the place of every non-finite number below `value`; `path` holds the steps to it.
void find_non_finite(const base::Json& value, std::vector<base::Json>& path, base::Json& places) {
    if (value.is_number_float()) {
        const double x = value.get<double>();
        if (!std::isfinite(x)) places.push_back(base::Json::array({base::Json(path), non_finite_name(x)}));
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!it.value().is_structured() && !it.value().is_number_float()) continue;
            path.emplace_back(it.key());
            find_non_finite(it.value(), path, places);
            path.pop_back();
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const base::Json& item = value[i];
            if (!item.is_structured() && !item.is_number_float()) continue;
            path.emplace_back(i);
            find_non_finite(item, path, places);
            path.pop_back();
        }
    }
}

constexpr std::string_view OK_HEAD = R"({"ok": true, "r": )";

// Room an envelope keeps for what delivery_script puts around it, so that a large one
// becomes a script where it lies instead of in a copy.
constexpr std::size_t SCRIPT_ROOM = 160;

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

// Gathers a list answer's items as text, for a kit that takes the whole envelope.
class GatheredList final : public Bridge::ListOut {
public:
    void push_back(const base::Json& item) override { text.push_back(item); }
    base::json::ListText text;
};

// The envelope of a list written item by item: copied once into an envelope of its final size.
std::string list_envelope(base::json::ListText&& list) {
    std::string envelope;
    envelope.reserve(OK_HEAD.size() + list.size() + 1 + SCRIPT_ROOM);
    envelope += OK_HEAD;
    const bool large = list.size() >= SCRIPT_ANSWER_FROM;
    std::move(list).move_to(envelope);
#ifdef __GLIBC__
    // The blocks were let go on this worker's heap, which keeps freed memory for itself;
    // given back now, they are not held beside the copies the web view is about to make.
    if (large) ::malloc_trim(0);
#endif
    envelope += '}';
    return envelope;
}

constexpr std::string_view PART_HEAD = R"({"part": [)";

// Writes a list answer's items into pieces of about SCRIPT_ANSWER_FROM bytes and sends each
// on as soon as it is full, so the page reads the first while the method makes the next
// and no piece is held here once it is sent.
class PieceWriter final : public Bridge::ListOut {
public:
    explicit PieceWriter(const PieceSender& send) : send_(send) { start(); }

    void push_back(const base::Json& item) override {
        if (in_piece_ > 0) piece_ += ", ";
        base::json::dump_to(piece_, item);
        ++in_piece_;
        ++items_;
        if (piece_.size() >= SCRIPT_ANSWER_FROM) send_piece();
    }

    // The envelope that ends the call: the plain one when no piece went ahead.
    std::string finish() {
        const std::string_view rest = std::string_view(piece_).substr(PART_HEAD.size());
        std::string envelope;
        envelope.reserve(OK_HEAD.size() + rest.size() + key_.size() + 64);
        envelope += OK_HEAD;
        envelope += '[';
        envelope += rest;
        envelope += ']';
        if (!key_.empty()) {
            envelope += R"(, "parts": )";
            envelope += base::json::dump(key_);
            envelope += R"(, "items": )";
            envelope += std::to_string(items_);
        }
        envelope += '}';
        return envelope;
    }

    // The key of the pieces sent; empty while none was.
    const std::string& key() const { return key_; }

private:
    void start() {
        // Once one piece went ahead, more are likely: room for a whole one from the start.
        if (!key_.empty()) piece_.reserve(SCRIPT_ANSWER_FROM + SCRIPT_ANSWER_FROM / 4 + SCRIPT_ROOM);
        piece_ += PART_HEAD;
        in_piece_ = 0;
    }

    void send_piece() {
        if (key_.empty()) key_ = new_token();
        piece_ += "]}";
        std::string script = delivery_script(key_, std::move(piece_));
        piece_ = std::string();
        start();
        if (!send_(std::move(script))) throw base::RuntimeError("the page that made this call is gone");
    }

    const PieceSender& send_;
    std::string piece_;
    std::size_t in_piece_ = 0;
    std::size_t items_ = 0;
    std::string key_;
};

std::string run(Bridge& bridge, const base::Json& request, const std::string& method, PieceWriter* pieces) {
    if (!request.is_object()) throw base::TypeError("a bridge request must be an object");
    std::string kind = request.at("k").get<std::string>();
    (void)request.at("m").get<std::string>();
    if (kind == "methods") {
        base::Json names = base::Json::array();
        for (const std::string& name : public_methods(bridge)) names.push_back(name);
        return ok_envelope(names);
    }
    if (kind != "call") throw base::ValueError("unknown bridge request kind " + kind);
    std::vector<std::string> names = bridge.methods();
    if (!is_public_name(method) || std::find(names.begin(), names.end(), method) == names.end())
        throw base::KeyError("no bridge method named " + method);
    const base::Json& args = request.at("a");
    if (!args.is_array()) throw base::TypeError("bridge arguments must be a list");
    // A large list never becomes a tree: its items go straight into the envelope's text, or
    // into pieces that go ahead of it.
    if (pieces != nullptr) {
        if (bridge.call_to_list(method, args, *pieces)) return pieces->finish();
    } else {
        GatheredList list;
        if (bridge.call_to_list(method, args, list)) return list_envelope(std::move(list.text));
    }
    return ok_envelope(bridge.call(method, args));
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

// An error envelope that names the pieces which went ahead of it, so the page drops them.
std::string naming_pieces(std::string envelope, const PieceWriter* pieces) {
    if (pieces == nullptr || pieces->key().empty()) return envelope;
    envelope.insert(1, R"("parts": )" + base::json::dump(pieces->key()) + ", ");
    return envelope;
}

// The envelope of a parsed request, whatever the call ends with: an answer that is never
// sent leaves the page's promise waiting for good.
std::string answer_request(Bridge& bridge, const base::Json& request, const PieceSender& send_pieces = nullptr) {
    const std::string method = method_of(request);
    std::optional<PieceWriter> pieces;
    if (send_pieces) pieces.emplace(send_pieces);
    PieceWriter* writer = pieces ? &*pieces : nullptr;
    try {
        return run(bridge, request, method, writer);
    } catch (const std::exception& e) {
        return naming_pieces(failed(e, method), writer);
    } catch (...) {
        return naming_pieces(failed(base::RuntimeError("the call ended with an error that is no exception"), method),
                             writer);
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
    source = base::replace_all(source, "@DELIVER@", base::json::dump(std::string(DELIVER_NAME)));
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
    // Written once, at its final size, with each non-finite number as null at its place;
    // the result itself is neither copied nor changed.
    std::vector<base::Json> path;
    base::Json places = base::Json::array();
    find_non_finite(result, path, places);
    std::string tail = places.empty() ? "}" : R"(, "n": )" + base::json::dump(places) + "}";
    base::json::DumpOptions options;
    options.non_finite_as_null = true;
    std::string envelope;
    envelope.reserve(OK_HEAD.size() + base::json::dump_size(result, options) + tail.size() + SCRIPT_ROOM);
    envelope += OK_HEAD;
    base::json::dump_to(envelope, result, options);
    envelope += tail;
    return envelope;
}

std::string rejection(std::string_view message) {
    const std::string text(message);
    return error_envelope("RuntimeError", text, "RuntimeError: " + text + "\n    at tavlin (native bridge)");
}

std::string delivery_script(std::string_view key, std::string envelope) {
    const std::string call = "window." + std::string(DELIVER_NAME) + "(";
    // In a script, a "__proto__" key of an object literal sets the object's prototype, where
    // JSON.parse makes it a key. The key can only stand before ": " (a text value never
    // does), so its absence is certain; then the envelope goes as an object literal, which
    // the web view reads with its JSON reader as it reads the script: one parse, no copy,
    // the key put first in place.
    if (envelope.find(R"("__proto__": )") == std::string::npos && envelope.size() >= 2 && envelope.front() == '{') {
        const std::string head = call + R"({"at": )" + base::json::dump(std::string(key)) + ", ";
        envelope.replace(0, 1, head);  // in place while the envelope's room allows
        envelope += ')';
        return envelope;
    }
    // Otherwise as a text in single quotes that the page reads with JSON.parse.
    const std::string head = call + "'";
    constexpr std::string_view tail = "')";
    std::size_t size = head.size() + key.size() + 2 + envelope.size() + tail.size();
    for (char c : envelope) size += c == '\\' || c == '\'' ? 1 : static_cast<unsigned char>(c) < 0x20 ? 3 : 0;
    std::string script;
    script.reserve(size);
    script += head;
    script += key;
    script += "\\n";
    for (char c : envelope) {
        if (c == '\\' || c == '\'') {
            script += '\\';
            script += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            script += "\\x";
            script += base::hex_digit(static_cast<unsigned char>(c) >> 4);
            script += base::hex_digit(static_cast<unsigned char>(c) & 0xF);
        } else {
            script += c;
        }
    }
    script += tail;
    return script;
}

std::string delivered_reply(std::string_view key) {
    base::Json reply = base::Json::object();
    reply["at"] = std::string(key);
    return base::json::dump(reply);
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
                           std::function<void(std::string envelope)> reply, PieceSender pieces) {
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
    auto outcome = detail::bridge_call_pool(lane).submit([bridge, request, reply, pieces = std::move(pieces)] {
        std::string envelope;
        try {
            envelope = answer_request(*bridge, *request, pieces);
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
