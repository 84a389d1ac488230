/*
 * Keeps the in-memory list of backend calls that the web interface reports, and opens the one
 * window whose page shows that list. record() stamps each entry and appends it under the list's
 * mutex, then trims the oldest entries past MAX_ENTRIES. get_log() copies the list under the same
 * mutex and builds the JSON array only after releasing it; clear() empties the list. open_window()
 * moves to the main thread, where open_on_main() either shows the remembered window or creates one
 * and remembers it until that window's closed handler forgets it. The page polls get_network_log
 * through the bridge every 700 ms and redraws its table newest first.
 */
#include "core/network_log.h"

#include <deque>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/internal/records.h"
#include "kit/kit.h"

namespace core::network_log {
namespace {

// Each cell is set through textContent, so a URL or error holding markup shows as text and
// never runs; the page may load nothing from anywhere (the bridge script is injected by the
// kit and exempt).
constexpr std::string_view WINDOW_HTML = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>Pelmo Desktop — Network Log</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; background: #0d1117; color: #e6edf3;
         font: 12px/1.4 -apple-system, "Segoe UI", sans-serif; }
  header { position: sticky; top: 0; display: flex; align-items: center; gap: 10px;
           padding: 10px 14px; border-bottom: 1px solid #30363d; background: #0d1117; }
  h1 { margin: 0; font-size: 13px; font-weight: 700; flex: 1; }
  button { background: #21262d; color: #e6edf3; border: 1px solid #30363d; border-radius: 6px;
           padding: 5px 10px; font-size: 11px; cursor: pointer; }
  button:hover { background: #30363d; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid #21262d; white-space: nowrap; }
  th { text-transform: uppercase; color: #8b949e; font-weight: 600; font-size: 10px;
       letter-spacing: 0.04em; background: #0d1117; position: sticky; top: 37px; }
  td.method { font-weight: 700; }
  td.url { white-space: normal; word-break: break-all; }
  .ok { color: #3fb950; }
  .fail { color: #f85149; }
  #empty { display: none; padding: 24px; color: #8b949e; text-align: center; }
</style>
</head>
<body>
<header><h1>Backend calls</h1><button id="clear" type="button">Clear</button></header>
<table>
<thead><tr><th>Time</th><th>Method</th><th>Status</th><th>ms</th><th>URL</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<div id="empty">No backend calls logged yet.</div>
<script>
(function () {
  'use strict';
  var rows = document.getElementById('rows');
  var empty = document.getElementById('empty');
  var started = false;

  function present(value) { return value !== undefined && value !== null; }
  function pad3(n) { return ('00' + n).slice(-3); }
  function timeText(seconds) {
    if (typeof seconds !== 'number') return '';
    var moment = new Date(seconds * 1000);
    return moment.toLocaleTimeString(undefined, {hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit'}) +
        '.' + pad3(moment.getMilliseconds());
  }
  function cell(row, text, className) {
    var td = document.createElement('td');
    td.className = className;
    td.textContent = text;
    row.appendChild(td);
  }
  function render(list) {
    if (!Array.isArray(list)) return;
    if (list.length === 0) {
      rows.replaceChildren();
      empty.style.display = 'block';
      return;
    }
    empty.style.display = 'none';
    var body = document.createDocumentFragment();
    for (var i = list.length - 1; i >= 0; i--) {
      var e = list[i] || {};
      var row = document.createElement('tr');
      cell(row, timeText(e.loggedAt), 'time');
      cell(row, present(e.method) ? String(e.method) : '', 'method');
      if (present(e.error) && e.error !== '') {
        cell(row, 'ERR: ' + e.error, 'status fail');
      } else {
        var ok = present(e.status) && e.status >= 200 && e.status <= 299;
        cell(row, present(e.status) ? String(e.status) : '', 'status ' + (ok ? 'ok' : 'fail'));
      }
      cell(row, present(e.durationMs) ? String(Math.round(e.durationMs)) : '', 'ms');
      cell(row, present(e.url) ? String(e.url) : '', 'url');
      body.appendChild(row);
    }
    rows.replaceChildren(body);
  }
  function poll() {
    try {
      window.tavlin.api.get_network_log().then(render, function () {});
    } catch (ignored) {
      // The bridge is gone (the window closing); the next poll tries again.
    }
  }
  window.addEventListener('tavlinready', function () {
    // The kit signals again after a reload of the page; one timer is enough.
    if (started) return;
    started = true;
    poll();
    setInterval(poll, 700);
    document.getElementById('clear').addEventListener('click', function () {
      window.tavlin.api.clear_network_log().catch(function () {});
    });
  });
})();
</script>
</body>
</html>
)HTML";

// The list shared by record(), get_log() and clear(): `mutex` guards `entries`, which hold JSON
// objects oldest first, at most MAX_ENTRIES of them after each record().
struct Log {
    std::mutex mutex;
    std::deque<base::Json> entries;
};

// Never destroyed: bridge calls and window handlers may still run on their own threads
// while the process exits, and must not meet a list or slot whose destructor has run.
Log& the_log() {
    // Allocated on first use and never deleted; C++ runs the initialisation of a function-local
    // static once, even when threads reach it at the same moment.
    static Log& log = *new Log;
    return log;
}

// The open window. Touched only on the main thread, and by the window's "closed" handler,
// which forgets only the window it belongs to; the mutex guards the pointer alone and is
// never held while calling into the kit.
struct WindowSlot {
    std::mutex mutex;
    // Null while no window is remembered.
    std::shared_ptr<kit::Window> window;
};

WindowSlot& slot() {
    // Leaked for the same reason as the_log(), so a late closed handler still finds a live slot.
    static WindowSlot& value = *new WindowSlot;
    return value;
}

// Returns a copy of the pointer, so the caller can use the window after the lock is released and
// never calls into the kit while holding this mutex.
std::shared_ptr<kit::Window> remembered() {
    std::lock_guard<std::mutex> guard(slot().mutex);
    return slot().window;
}

void remember(std::shared_ptr<kit::Window> window) {
    std::lock_guard<std::mutex> guard(slot().mutex);
    slot().window = std::move(window);
}

// Compares addresses, so the closed handler of an older window, running late, leaves alone a newer
// window remembered since.
void forget(const kit::Window* window) {
    std::lock_guard<std::mutex> guard(slot().mutex);
    if (slot().window.get() == window) slot().window.reset();
}

// Main thread only: the two steps run back to back, so no other request sits between them.
void open_on_main(kit::Kit& k, const std::shared_ptr<kit::Bridge>& js_api) {
    // A window whose show() throws is treated as gone: it is forgotten, and a fresh window is
    // created below.
    if (const auto existing = remembered()) {
        try {
            existing->show();
            return;
        } catch (const std::exception&) {
            forget(existing.get());
        }
    }
    kit::WindowOptions options;
    options.title = std::string(WINDOW_TITLE);
    options.html = std::string(WINDOW_HTML);
    options.js_api = js_api;
    options.width = WINDOW_WIDTH;
    options.height = WINDOW_HEIGHT;
    // If create_window throws, nothing has been remembered yet, so the slot stays empty and the
    // error goes to the caller.
    std::shared_ptr<kit::Window> window = k.create_window(std::move(options));
    // Remembered before the closed handler is attached, so the handler has an entry to match
    // whenever it runs.
    remember(window);
    // The lambda captures nothing and is handed the closed window by the kit, so it holds no
    // shared_ptr of its own to the window.
    window->on_closed([](kit::Window& closed) { forget(&closed); });
}

}  // namespace

// Copies the entry before stamping it, so the caller's value stays as it was. The stamp is taken
// before the lock, so two racing calls may land in the list in an order that differs from their
// loggedAt values. Trimming: with 300 entries held, a new push makes 301, and the loop drops the
// oldest to leave 300.
void record(const base::Json& entry) {
    if (!entry.is_object()) {
        throw base::TypeError("'" + base::json::type_name(entry) + "' object is not a mapping");
    }
    base::Json item = entry;
    item["loggedAt"] = base::clock::now_seconds();
    Log& log = the_log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.entries.push_back(std::move(item));
    while (log.entries.size() > MAX_ENTRIES) log.entries.pop_front();
}

// Copies the deque under the lock and moves the copies into a JSON array only after the lock is
// released, so building the array never holds up record() on other threads.
base::Json get_log() {
    std::deque<base::Json> copy;
    {
        Log& log = the_log();
        std::lock_guard<std::mutex> guard(log.mutex);
        copy = log.entries;
    }
    base::Json list = base::Json::array();
    for (auto& entry : copy) list.push_back(std::move(entry));
    return list;
}

// After this, the next poll of the page receives an empty array and shows its empty notice.
void clear() {
    Log& log = the_log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.entries.clear();
}

// The check for an open window and the creation of a new one both run inside a single main-thread
// call, so two overlapping open_window() calls cannot both find the slot empty.
void open_window(std::shared_ptr<kit::Bridge> js_api) {
    kit::Kit& k = kit::current();
    k.run_on_main([&] { open_on_main(k, js_api); });
}

// A view of a constant, so it stays valid for the life of the program.
std::string_view window_html() { return WINDOW_HTML; }

}  // namespace core::network_log
