// The GTK kit: GTK 3 windows holding a WebKitGTK view. Every GTK and WebKit call runs on
// the main thread; other threads reach it through run_on_main/post_to_main.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <filesystem>
#include <future>
#include <set>

#include "base/error.h"
#include "base/hash.h"
#include "kit/detail.h"
#include "kit/kit.h"
#include "kit/log.h"
#include "kit/page_server.h"

namespace kit {
namespace {

constexpr const char* CHANNEL = "tavlin";

// Defines window.tavlin in the top frame of the window's own origin only; the token
// marks messages that come from this script, so no other frame's post is answered.
constexpr const char* USER_SCRIPT = R"JS((function () {
  'use strict';
  var ORIGIN = @ORIGIN@, TOKEN = @TOKEN@, METHODS = @METHODS@;
  if (window.top !== window || location.origin !== ORIGIN) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tavlin;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse, stringify = JSON.stringify, slice = Array.prototype.slice;
  function settle(text) {
    var envelope = parse(text);
    if (envelope.ok) return envelope.r;
    var e = envelope.e, error = new Error(e.message);
    Object.defineProperty(error, 'name', {value: e.name, writable: true, configurable: true});
    Object.defineProperty(error, 'stack', {value: e.stack, writable: true, configurable: true});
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
  Object.defineProperty(window, 'tavlin', {value: tavlin, enumerable: true});
  function ready() { window.dispatchEvent(new Event('tavlinready')); }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, {once: true});
  } else {
    ready();
  }
})();
)JS";

template <class T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string random_token() {
    return base::hash::to_hex(base::hash::random_bytes(24));
}

// "scheme://host[:port]" of a URL, empty when it has none (about:, data:).
std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

std::string error_envelope(const std::string& name, const std::string& message, const std::string& stack) {
    base::Json e = base::Json::object();
    e["ok"] = false;
    e["e"] = base::Json{{"message", message}, {"name", name}, {"stack", stack}};
    return base::json::dump(e);
}

class GtkKit;

class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
public:
    GtkWin(GtkKit& kit, WindowOptions options) : kit_(kit), options_(std::move(options)) {}

    std::string title() const override { return options_.title; }
    bool visible() const override { return visible_ && !closed_; }
    bool closed() const override { return closed_; }
    void show() override;
    void restore() override;
    void destroy() override;
    base::Json evaluate_js(std::string_view script) override;
    std::string get_current_url() override;
    void on_loaded(Handler handler) override { loaded_.add(std::move(handler)); }
    void on_closed(Handler handler) override { closed_handlers_.add(std::move(handler)); }

    // Main thread only from here on.
    void build(bool debug);
    void set_debug(bool debug);
    void set_icon(const std::string& icon);
    detail::SnapshotStats snapshot(std::uint32_t background_rgb);

private:
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);

    void require_open() const {
        if (closed_ || window_ == nullptr) throw base::RuntimeError("the window is closed");
    }
    void start_page_server();
    WebKitUserContentManager* make_content_manager();
    void answer_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // Starts an evaluation on the main thread; `done` gets the JSON text or an error.
    void begin_evaluate(const std::string& script,
                        std::function<void(std::optional<std::string> json, std::optional<std::string> error)> done);

    GtkKit& kit_;
    WindowOptions options_;
    std::unique_ptr<PageServer> server_;
    std::string origin_;
    std::string start_url_;
    std::string token_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitSettings* settings_ = nullptr;         // owned by the view
    WebKitUserContentManager* ucm_ = nullptr;    // our own reference, until the window is gone
    std::atomic<bool> visible_{false};
    std::atomic<bool> closed_{false};
    detail::HandlerSet loaded_;
    detail::HandlerSet closed_handlers_;
};

class GtkKit : public Kit {
public:
    std::shared_ptr<Window> create_window(WindowOptions options) override {
        detail::check_options(options);
        main_.claim();
        std::shared_ptr<GtkWin> window;
        run_on_main([&] {
            ensure_gtk();
            window = std::make_shared<GtkWin>(*this, std::move(options));
            window->build(debug_);
            std::lock_guard lock(mutex_);
            windows_.push_back(window);
        });
        return window;
    }

    std::vector<std::shared_ptr<Window>> windows() override {
        std::lock_guard lock(mutex_);
        return {windows_.begin(), windows_.end()};
    }

    void start(bool debug, std::optional<std::string> icon, std::function<void()> worker) override {
        main_.claim();
        if (!main_.is_current()) throw base::RuntimeError("the GUI loop must run on the main thread");
        ensure_gtk();
        debug_ = debug;
        if (debug) logger().set_level(Level::Debug);
        for (auto& w : snapshot_windows()) w->set_debug(debug);
        if (icon) apply_icon(*icon);
        if (worker) std::thread(std::move(worker)).detach();
        if (snapshot_windows().empty()) return;
        gtk_main();
    }

    void run_on_main(std::function<void()> task) override {
        detail::run_and_wait(main_, std::move(task), [this](std::function<void()> t) { post_to_main(std::move(t)); });
    }

    void post_to_main(std::function<void()> task) override {
        auto* heap = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<std::function<void()>*>(data);
                try {
                    (*t)();
                } catch (const std::exception& e) {
                    logger().error(std::string("main-thread task failed: ") + e.what());
                }
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    bool on_main_thread() const { return main_.is_current(); }

    void forget(const std::shared_ptr<GtkWin>& window) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            std::erase(windows_, window);
            last = windows_.empty();
        }
        if (last && gtk_main_level() > 0) gtk_main_quit();
    }

private:
    void ensure_gtk() {
        if (gtk_ready_) return;
        if (!gtk_init_check(nullptr, nullptr))
            throw base::RuntimeError("cannot open the display: the window kit could not initialise GTK");
        gtk_ready_ = true;
    }

    std::vector<std::shared_ptr<GtkWin>> snapshot_windows() {
        std::lock_guard lock(mutex_);
        return windows_;
    }

    void apply_icon(const std::string& icon) {
        GError* error = nullptr;
        if (!gtk_window_set_default_icon_from_file(icon.c_str(), &error)) {
            logger().warning("cannot use the icon " + icon + ": " + (error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            return;
        }
        for (auto& w : snapshot_windows()) w->set_icon(icon);
    }

    detail::MainThread main_;
    bool gtk_ready_ = false;  // main thread only
    bool debug_ = false;      // main thread only
    std::mutex mutex_;
    std::vector<std::shared_ptr<GtkWin>> windows_;
};

void GtkWin::start_page_server() {
    if (options_.html) {
        server_ = PageServer::for_html(*options_.html);
        start_url_ = server_->url_for("");
    } else {
        std::filesystem::path page = std::filesystem::absolute(*options_.url);
        server_ = PageServer::for_folder(page.parent_path());
        start_url_ = server_->url_for(page.filename().string());
    }
    origin_ = server_->origin();
}

WebKitUserContentManager* GtkWin::make_content_manager() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!options_.js_api) return ucm;
    token_ = random_token();
    base::Json methods = base::Json::array();
    for (const std::string& name : options_.js_api->methods())
        if (!name.empty() && name.front() != '_') methods.push_back(name);
    std::string source = USER_SCRIPT;
    source = replace_all(source, "@ORIGIN@", base::json::dump(origin_));
    source = replace_all(source, "@TOKEN@", base::json::dump(token_));
    source = replace_all(source, "@METHODS@", base::json::dump(methods));
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, CHANNEL, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tavlin", G_CALLBACK(on_script_message), this);
    return ucm;
}

void GtkWin::build(bool debug) {
    start_page_server();

    // A fresh, memory-only store per window: no page storage or cookie outlives it.
    GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    GRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
    GRef<WebKitUserContentManager> ucm(make_content_manager());
    ucm_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(ucm.get()));
    GRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), debug);
    settings_ = settings.get();

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                         "user-content-manager", ucm.get(), "settings", settings.get(),
                                         nullptr));
    GdkRGBA colour;
    if (gdk_rgba_parse(&colour, options_.background_color.c_str()))
        webkit_web_view_set_background_color(view_, &colour);
    else
        logger().warning("not a colour: " + options_.background_color);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (options_.min_size) {
        GdkGeometry hints{};
        hints.min_width = options_.min_size->width;
        hints.min_height = options_.min_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.frameless) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, start_url_.c_str());
    if (!options_.hidden) {
        gtk_widget_show(window_);
        visible_ = true;
    }
}

void GtkWin::set_debug(bool debug) {
    if (settings_ && !closed_) webkit_settings_set_enable_developer_extras(settings_, debug);
}

void GtkWin::set_icon(const std::string& icon) {
    if (window_ && !closed_) gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon.c_str(), nullptr);
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    auto keep = self->shared_from_this();
    // WebKit may keep the view and its content manager alive a little longer; none of
    // their signals may reach this object once the window is gone.
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    if (self->ucm_) {
        g_signal_handlers_disconnect_by_data(self->ucm_, self);
        g_object_unref(self->ucm_);
        self->ucm_ = nullptr;
    }
    self->closed_ = true;
    self->visible_ = false;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->settings_ = nullptr;
    self->server_.reset();
    self->closed_handlers_.fire(keep, "closed");
    self->kit_.forget(keep);
}

void GtkWin::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    if (event == WEBKIT_LOAD_FINISHED) self->loaded_.fire(self->shared_from_this(), "loaded");
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    bool own = origin_of(url) == self->origin_ || url.rfind("about:", 0) == 0;
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // The bridge is for our own page only; a foreign page would inherit a window that can
    // reach the drive and the session, so it opens elsewhere or not at all.
    webkit_policy_decision_ignore(decision);
    if (!own) report_external_navigation(url);
    return TRUE;
}

gboolean GtkWin::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    static_cast<GtkWin*>(data)->answer_message(value, reply);
    return TRUE;
}

void GtkWin::answer_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    // Both the sender's token and the page the view shows must be ours: a frame of another
    // origin can post to the channel but never learns the token.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    std::size_t newline = text.find('\n');
    bool from_our_page = uri != nullptr && origin_of(uri) == origin_;
    bool token_ok = newline != std::string::npos && text.compare(0, newline, token_) == 0 &&
                    newline == token_.size() && !token_.empty();
    if (!from_our_page || !token_ok || !options_.js_api) {
        logger().warning(std::string("refused a bridge message from ") + (uri ? uri : "(no page)"));
        webkit_script_message_reply_return_error_message(reply, "refused");
        return;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    std::string body = text.substr(newline + 1);
    std::thread([bridge = options_.js_api, body = std::move(body), reply, context, &kit = kit_] {
        std::string envelope;
        std::string method;
        try {
            base::Json message = base::json::parse(body);
            std::string kind = message.at("k").get<std::string>();
            method = message.at("m").get<std::string>();
            base::Json result;
            if (kind == "methods") {
                result = base::Json::array();
                for (const std::string& name : bridge->methods())
                    if (!name.empty() && name.front() != '_') result.push_back(name);
            } else {
                std::vector<std::string> names = bridge->methods();
                if (method.empty() || method.front() == '_' ||
                    std::find(names.begin(), names.end(), method) == names.end())
                    throw base::KeyError("no bridge method named " + method);
                const base::Json& args = message.at("a");
                if (!args.is_array()) throw base::TypeError("bridge arguments must be a list");
                result = bridge->call(method, args);
            }
            base::Json ok = base::Json::object();
            ok["ok"] = true;
            ok["r"] = std::move(result);
            envelope = base::json::dump(ok);
        } catch (const std::exception& e) {
            std::string name = base::error_type_name(e);
            std::string description = base::describe_error(e);
            logger().error("bridge call " + method + " failed: " + description);
            envelope = error_envelope(name, e.what(),
                                      name + ": " + e.what() + "\n    at tavlin.api." + method + " (native bridge)");
        }
        kit.post_to_main([reply, context, envelope = std::move(envelope)] {
            JSCValue* answer = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }).detach();
}

void GtkWin::show() {
    kit_.run_on_main([this] {
        require_open();
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
        visible_ = true;
    });
}

void GtkWin::restore() {
    kit_.run_on_main([this] {
        require_open();
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    });
}

void GtkWin::destroy() {
    kit_.run_on_main([this] {
        if (closed_ || window_ == nullptr) return;
        gtk_widget_destroy(window_);
    });
}

void GtkWin::begin_evaluate(const std::string& script,
                            std::function<void(std::optional<std::string>, std::optional<std::string>)> done) {
    require_open();
    using Done = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
    auto* heap = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> callback(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string message = error ? error->message : "script failed";
                if (error) g_error_free(error);
                (*callback)(std::nullopt, message);
                return;
            }
            std::optional<std::string> json;
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                if (text) json = text;
                g_free(text);
            }
            g_object_unref(value);
            (*callback)(json, std::nullopt);
        },
        heap);
}

base::Json GtkWin::evaluate_js(std::string_view script_view) {
    std::string script(script_view);
    struct Outcome {
        std::promise<void> ready;
        std::optional<std::string> json;
        std::optional<std::string> error;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto finish = [outcome](std::optional<std::string> json, std::optional<std::string> error) {
        outcome->json = std::move(json);
        outcome->error = std::move(error);
        outcome->done = true;
        outcome->ready.set_value();
    };
    auto future = outcome->ready.get_future();
    kit_.run_on_main([&] { begin_evaluate(script, finish); });
    if (kit_.on_main_thread()) {
        // Called on the main thread itself (in or before the loop): turn the loop here
        // until the answer is in, or nothing would ever deliver it.
        while (!outcome->done) g_main_context_iteration(nullptr, TRUE);
    }
    future.wait();
    if (outcome->error) throw base::RuntimeError("script failed: " + *outcome->error);
    if (!outcome->json) return nullptr;
    try {
        return base::json::parse(*outcome->json);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string GtkWin::get_current_url() {
    std::string url;
    kit_.run_on_main([&] {
        require_open();
        const char* uri = webkit_web_view_get_uri(view_);
        url = uri ? uri : "";
    });
    return url;
}

detail::SnapshotStats GtkWin::snapshot(std::uint32_t background_rgb) {
    struct Outcome {
        std::uint32_t background = 0;
        std::promise<detail::SnapshotStats> result;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->background = background_rgb & 0xFFFFFFu;
    auto future = outcome->result.get_future();
    kit_.run_on_main([&] {
        require_open();
        auto* heap = new std::shared_ptr<Outcome>(outcome);
        webkit_web_view_get_snapshot(
            view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface == nullptr) {
                    std::string message = error ? error->message : "no snapshot";
                    if (error) g_error_free(error);
                    (*out)->result.set_exception(std::make_exception_ptr(base::RuntimeError(message)));
                    return;
                }
                detail::SnapshotStats stats;
                cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
                stats.width = cairo_image_surface_get_width(image);
                stats.height = cairo_image_surface_get_height(image);
                int stride = cairo_image_surface_get_stride(image);
                const unsigned char* pixels = cairo_image_surface_get_data(image);
                std::set<std::uint32_t> colours;
                for (int y = 0; y < stats.height; ++y) {
                    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
                    for (int x = 0; x < stats.width; ++x) {
                        std::uint32_t rgb = row[x] & 0xFFFFFFu;
                        colours.insert(rgb);
                        if (rgb != (*out)->background) ++stats.pixels_unlike_background;
                    }
                }
                stats.distinct_colours = colours.size();
                cairo_surface_unmap_image(surface, image);
                cairo_surface_destroy(surface);
                (*out)->result.set_value(stats);
            },
            heap);
    });
    return future.get();
}

}  // namespace

std::shared_ptr<Kit> make_gtk_kit() {
    // GTK has one display connection and one main loop per process, so there is one kit.
    static std::shared_ptr<Kit>* kit = new std::shared_ptr<Kit>(std::make_shared<GtkKit>());
    return *kit;
}

namespace detail {

SnapshotStats snapshot_stats(Window& window, std::uint32_t background_rgb) {
    auto* gtk_window = dynamic_cast<GtkWin*>(&window);
    if (gtk_window == nullptr) throw base::RuntimeError("not a window of the GTK kit");
    return gtk_window->snapshot(background_rgb);
}

}  // namespace detail
}  // namespace kit
