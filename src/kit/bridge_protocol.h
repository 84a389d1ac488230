#pragma once
// The script bridge's wire format, one copy for every kit.
//
// The page script (page_script) defines window.tavlin in the window's own top frame. A
// call posts one text message on the channel "tavlin":
//
//   <token> "\n" {"k": "call", "m": "<method>", "a": [<positional arguments>]}
//   <token> "\n" {"k": "methods", "m": "", "a": []}
//
// The token is random per window and known only to the page script, so a message from
// any other frame is refused. The kit answers with one text, the envelope:
//
//   {"ok": true, "r": <result>, "n": [[<path>, "NaN" | "Infinity" | "-Infinity"], ...]}
//   {"ok": false, "e": {"message": "...", "name": "<error type>", "stack": "..."}}
//
// An answer of SCRIPT_ANSWER_FROM bytes or more may come another way, where the kit can
// run script in the page: the kit runs delivery_script(key, envelope), which hands the
// page script "<key>\n<envelope>", and then replies {"at": "<key>"}; the page script
// settles the call with the envelope it got under that key, so the page sees the same
// result either way.
//
// A list answer (Bridge::call_to_list) comes in pieces where the kit can run script in
// the page: while the method still runs, each SCRIPT_ANSWER_FROM bytes or so of its items
// go ahead by delivery_script(key, {"part": [<items>]}) under a key of the call's, and the
// envelope that ends the call carries the items after the last piece, the key and the
// count of all items:
//
//   {"ok": true, "r": [<the last items>], "parts": "<key>", "items": <count>}
//
// The page script joins the pieces and "r" in order and checks the count. A call that
// fails after pieces went ahead names the key in its error envelope, so the page drops
// them. A list too small for one piece, or a kit that runs no script, gives the plain
// envelope.
//
// JSON has no NaN or infinities, so each non-finite number of the result travels as null
// at its place in "r", and "n" lists the places (a path of object keys and list
// indexes from the result's root; [] is the root itself) with the number to put there.
// The page reads "r" with JSON.parse and puts the numbers back; "n" is left out when the
// result holds none.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kit/bridge.h"

namespace kit::bridge_protocol {

// The name of the script-message channel the page posts to.
inline constexpr std::string_view CHANNEL = "tavlin";

// Whether page script may see a method of that name: not empty, no leading underscore.
bool is_public_name(std::string_view name);
// The bridge's public method names, in its order.
std::vector<std::string> public_methods(const Bridge& bridge);

// The page script for a window whose page is at `origin` ("http://127.0.0.1:port"),
// knowing `token` and offering `methods`.
std::string page_script(std::string_view origin, std::string_view token, const std::vector<std::string>& methods);

// A fresh random token for a window.
std::string new_token();

// The message a page's call posts (what the page script sends).
std::string call_message(std::string_view token, std::string_view method, const base::Json& args);

// The request body of a message when it starts with `token` and a line feed; nothing
// otherwise (an empty token matches nothing).
std::optional<std::string> strip_token(std::string_view message, std::string_view token);

// Carries out one request body against `bridge` on the calling thread and returns the
// envelope. An error of the method (of any kind, std::exception or not), a name it does
// not offer, a malformed request or a result that cannot be written becomes an error
// envelope, and is written to the kit's log at error level with the same stack text the
// page gets.
std::string answer(Bridge& bridge, std::string_view body);

// Where the pieces of a list answer go, on the call's worker thread, each as the script
// (delivery_script) that hands it to the page script, in order. It may wait while earlier
// pieces are still on their way, which holds the method back; false when the page can no
// longer take them, which ends the call.
using PieceSender = std::function<bool(std::string script)>;

// The same on a thread of the bridge call pool of the method's lane (Bridge::lane), so
// calls may block and overlap; `reply` gets the envelope on that thread, exactly once.
// With `pieces`, a list answer goes ahead in pieces through it (see above).
// A quick call or an upload past its lane's bound waits its turn. A call that cannot be
// started (a wait past its lane's bound, or no thread to be had and none to wait for) and
// a malformed request are answered at once, on the calling thread, with an error
// envelope: that call fails alone and nothing else is disturbed.
void answer_on_pool_thread(std::shared_ptr<Bridge> bridge, std::string body,
                           std::function<void(std::string envelope)> reply, PieceSender pieces = nullptr);

// The envelope of a successful call, written once at its final size.
std::string ok_envelope(const base::Json& result);

// The envelope of a call that failed outside the bridge object (RuntimeError).
std::string rejection(std::string_view message);

// Answers from this size on are cheaper to carry by a script than by a message's reply,
// which WebKit copies several times over; it is also the size of a list answer's pieces.
inline constexpr std::size_t SCRIPT_ANSWER_FROM = std::size_t{1} << 20;

// The script that hands the page script `envelope` under `key` (a text without line feeds
// or quotes, such as new_token() gives), made in the envelope's own buffer where it can be,
// and the reply that then settles the call.
std::string delivery_script(std::string_view key, std::string envelope);
std::string delivered_reply(std::string_view key);

// A rejected call as the native side sees it: the page's error with its stack text.
class CallError : public base::Error {
public:
    CallError(std::string name, const std::string& message, std::string stack)
        : base::Error(std::move(name), message), stack_(std::move(stack)) {}
    const std::string& stack() const noexcept { return stack_; }

private:
    std::string stack_;
};

// Reads an envelope as the page does: the result with its non-finite numbers in place,
// or CallError for a rejection. Raises base::ValueError for a text that is no envelope.
base::Json settle(std::string_view envelope);

}  // namespace kit::bridge_protocol
