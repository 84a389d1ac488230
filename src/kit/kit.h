#pragma once
// The window kit: native windows that host a web page with the script bridge, the GUI
// loop on the main thread, and the ways other threads reach that thread. Two kits share
// this interface: the GTK kit (WebKitGTK) and a headless kit for tests without a display.
//
//   class Greeter : public kit::Bridge {  // page script: await tavlin.api.hello("Ann")
//   public:
//       std::vector<std::string> methods() const override { return {"hello"}; }
//       base::Json call(std::string_view, const base::Json& args) override {
//           return "hello " + args.at(0).get<std::string>();
//       }
//   };
//
//   int main() {  // the GUI loop runs on the main thread
//       kit::WindowOptions options;
//       options.title = "Greeter";
//       options.url = "/opt/greeter/ui/index.html";  // served with its folder on 127.0.0.1
//       options.js_api = std::make_shared<Greeter>();
//       auto window = kit::current().create_window(options);
//       window->on_loaded([](kit::Window& w) { kit::logger().info("loaded " + w.get_current_url()); });
//       kit::current().start();  // returns when the last window closes
//   }
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "kit/bridge.h"

namespace kit {

struct Size {
    int width = 0;
    int height = 0;
};

struct WindowOptions {
    std::string title;
    // The page: a local file (served with its folder by the kit's page server), or inline
    // HTML (served alone at an origin of its own). Exactly one of the two.
    std::optional<std::string> url;
    std::optional<std::string> html;
    std::shared_ptr<Bridge> js_api;  // nothing: the page gets no window.tavlin
    int width = 800;
    int height = 600;
    std::optional<Size> min_size;
    std::string background_color = "#FFFFFF";  // #RRGGBB
    bool hidden = false;
    bool frameless = false;
};

class Window {
public:
    // Runs on a thread of its own; the window stays alive while it runs.
    using Handler = std::function<void(Window&)>;

    virtual ~Window() = default;

    virtual std::string title() const = 0;
    // Whether the window is on screen (false while hidden and once closed).
    virtual bool visible() const = 0;
    virtual bool closed() const = 0;

    // These may be called from any thread; they run on the main thread and return when it
    // is done. On a closed window they raise base::RuntimeError.
    virtual void show() = 0;
    virtual void restore() = 0;  // out of the minimised state and to the front
    virtual void destroy() = 0;  // closing an already closed window does nothing
    // Runs `script` in the page; the script's value as JSON (null where it has none).
    virtual base::Json evaluate_js(std::string_view script) = 0;
    virtual std::string get_current_url() = 0;

    // "loaded": after every page load. "closed": once, when the window is gone.
    virtual void on_loaded(Handler handler) = 0;
    virtual void on_closed(Handler handler) = 0;
};

class Kit {
public:
    virtual ~Kit() = default;

    // On the main thread, or from another thread (then carried out on the main thread).
    // The GTK kit initialises GTK with its first window and raises base::RuntimeError when
    // there is no display.
    virtual std::shared_ptr<Window> create_window(WindowOptions options) = 0;

    // The open windows (hidden ones included) in creation order.
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;

    // On the main thread: runs the GUI loop until the last open window closes. `worker`
    // starts on a thread of its own just before the loop. `debug` makes the page
    // inspector available (without opening it) and sets the kit's logger to DEBUG.
    // `icon` is the application icon file; nothing leaves the default. With no window open
    // it returns at once (the worker still starts).
    virtual void start(bool debug = false, std::optional<std::string> icon = std::nullopt,
                       std::function<void()> worker = {}) = 0;

    // Runs `task` on the main thread and waits for it (at once when called there); an
    // exception from the task reaches the caller.
    virtual void run_on_main(std::function<void()> task) = 0;
    // Queues `task` for the main thread and returns.
    virtual void post_to_main(std::function<void()> task) = 0;
};

// The kit that the program uses: the GTK kit unless another was installed.
Kit& current();
void set_current(std::shared_ptr<Kit> kit);

std::shared_ptr<Kit> make_gtk_kit();
std::shared_ptr<Kit> make_headless_kit();

// On a window of the headless kit, from any thread: what page script's
// window.tavlin.api.<method>(...args) does, through the same bridge message, token check,
// pool thread per call and envelope as a real page. Returns the result (non-finite numbers
// included) or raises kit::bridge_protocol::CallError with the page's name, message and
// stack; base::RuntimeError for a window of another kit, a closed one or one without bridge.
base::Json headless_call(Window& window, std::string_view method, const base::Json& args);

// Where a navigation to another origin goes instead of the window (the page stays).
// Called on the main thread with the refused URL, so it must not block. Process-wide;
// nothing: the refusal is only logged.
void set_external_navigation_handler(std::function<void(const std::string& url)> handler);
void report_external_navigation(const std::string& url);

}  // namespace kit
