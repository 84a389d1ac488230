// The GTK kit: GTK 3 windows holding a WebKitGTK view. Every GTK and WebKit call runs on
// the main thread; other threads reach it through run_on_main/post_to_main.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "kit/bridge_protocol.h"
#include "kit/kit.h"
#include "kit/kit_base.h"
#include "kit/log.h"
#include "kit/page_server.h"

namespace kit {
namespace {

template <class T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

// "scheme://host[:port]" of a URL, empty when it has none (about:, data:).
std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

class GtkKit;

// Runs `task` on the main thread from any thread.
void post_idle(std::function<void()> task) {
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

// The pieces of one call's list answer on their way into the page. At most IN_FLIGHT of
// them wait in WebKit at once: past that the call's worker waits, so a walk faster than
// the page pauses instead of piling its answer up in this process. The call's envelope is
// sent once every piece has run, and only the page that asked gets pieces.
class PieceFlow {
public:
    static constexpr int IN_FLIGHT = 3;

    // Worker thread: waits for room, then counts one more piece; false once the flow failed.
    bool take_turn() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return in_flight_ < IN_FLIGHT || failed_; });
        if (failed_) return false;
        ++in_flight_;
        return true;
    }

    // Main thread from here on. A piece ran in the page, or could not (`error`).
    void piece_done(std::optional<std::string> error) {
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (error && !failed_) {
                failed_ = true;
                why_ = std::move(*error);
            }
        }
        room_.notify_all();
        send_if_done();
    }

    // No piece can reach the page any more (it was left, or the window is gone).
    void fail(std::string why) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_) {
                failed_ = true;
                why_ = std::move(why);
            }
        }
        room_.notify_all();
    }

    // The call's envelope, sent through `send` once no piece is on its way; one that failed
    // on the way is answered with its reason instead, as the page lacks some of the answer.
    void finish(std::string envelope, std::function<void(std::string)> send) {
        envelope_ = std::move(envelope);
        send_ = std::move(send);
        send_if_done();
    }

private:
    void send_if_done() {
        if (!send_) return;
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            if (in_flight_ > 0) return;
            if (failed_) reason = why_;
        }
        auto send = std::move(send_);
        send_ = nullptr;
        if (reason.empty())
            send(std::move(envelope_));
        else
            send(bridge_protocol::rejection("the answer could not be handed to the page: " + reason));
        envelope_ = std::string();
    }

    std::mutex mutex_;
    std::condition_variable room_;
    int in_flight_ = 0;
    bool failed_ = false;
    std::string why_;
    std::string envelope_;                  // main thread
    std::function<void(std::string)> send_;  // main thread
};

class GtkWin : public detail::WindowBase {
public:
    GtkWin(GtkKit& kit, WindowOptions options);

    // Main thread only from here on.
    void build(bool debug);
    void set_debug_impl(bool debug) override;
    void set_icon_impl(const std::string& icon) override;

protected:
    void show_impl() override;
    void restore_impl() override;
    void destroy_impl() override;
    void begin_evaluate_impl(const std::string& script, EvaluateDone done) override;
    std::string current_url_impl() override;
    bool message_from_own_page_impl() const override;

private:
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);

    void start_page_server();
    WebKitUserContentManager* make_content_manager();
    void answer_message(JSCValue* value, WebKitScriptMessageReply* reply);
    bool hand_over_by_script(unsigned page, std::string& envelope, WebKitScriptMessageReply* reply, JSCContext* context);
    bool run_piece(unsigned page, const std::string& script, const std::shared_ptr<PieceFlow>& flow);

    std::unique_ptr<PageServer> server_;
    std::string origin_;
    std::string start_url_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitSettings* settings_ = nullptr;         // owned by the view
    WebKitUserContentManager* ucm_ = nullptr;    // our own reference, until the window is gone
    unsigned page_ = 0;                          // counts the pages the view committed to
    std::vector<std::weak_ptr<PieceFlow>> flows_;  // of the calls that sent pieces; failed when the window goes
};

class GtkKit : public detail::KitBase {
public:
    void post_to_main(std::function<void()> task) override { post_idle(std::move(task)); }

protected:
    std::shared_ptr<detail::WindowBase> create_window_impl(WindowOptions options) override {
        ensure_gtk();
        auto window = std::make_shared<GtkWin>(*this, std::move(options));
        window->build(debug_);
        return window;
    }

    void prepare_loop_impl(bool debug, const std::optional<std::string>& icon) override {
        ensure_gtk();
        debug_ = debug;
        for (auto& w : open_windows()) w->set_debug_impl(debug);
        if (icon) apply_icon(*icon);
    }

    void run_loop_impl() override { gtk_main(); }

    void quit_loop_impl() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    void turn_loop_once_impl() override { g_main_context_iteration(nullptr, TRUE); }

private:
    void ensure_gtk() {
        if (gtk_ready_) return;
        if (!gtk_init_check(nullptr, nullptr))
            throw base::RuntimeError("cannot open the display: the window kit could not initialise GTK");
        gtk_ready_ = true;
    }

    void apply_icon(const std::string& icon) {
        GError* error = nullptr;
        if (!gtk_window_set_default_icon_from_file(icon.c_str(), &error)) {
            logger().warning("cannot use the icon " + icon + ": " + (error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            return;
        }
        for (auto& w : open_windows()) w->set_icon_impl(icon);
    }

    bool gtk_ready_ = false;  // main thread only
    bool debug_ = false;      // main thread only
};

GtkWin::GtkWin(GtkKit& kit, WindowOptions options) : WindowBase(kit, std::move(options)) {}

void GtkWin::start_page_server() {
    if (options().html) {
        server_ = PageServer::for_html(*options().html);
        start_url_ = server_->url_for("");
    } else {
        std::filesystem::path page = std::filesystem::absolute(*options().url);
        server_ = PageServer::for_folder(page.parent_path());
        start_url_ = server_->url_for(page.filename().string());
    }
    origin_ = server_->origin();
}

WebKitUserContentManager* GtkWin::make_content_manager() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!options().js_api) return ucm;
    std::string source =
        bridge_protocol::page_script(origin_, token(), bridge_protocol::public_methods(*options().js_api));
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    const std::string channel(bridge_protocol::CHANNEL);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(), nullptr);
    g_signal_connect(ucm, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_script_message),
                     this);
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
    if (gdk_rgba_parse(&colour, options().background_color.c_str()))
        webkit_web_view_set_background_color(view_, &colour);
    else
        logger().warning("not a colour: " + options().background_color);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options().title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options().width, options().height);
    if (options().min_size) {
        GdkGeometry hints{};
        hints.min_width = options().min_size->width;
        hints.min_height = options().min_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options().frameless) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, start_url_.c_str());
    if (!options().hidden) gtk_widget_show(window_);
}

void GtkWin::set_debug_impl(bool debug) {
    if (settings_ && !closed()) webkit_settings_set_enable_developer_extras(settings_, debug);
}

void GtkWin::set_icon_impl(const std::string& icon) {
    if (window_ && !closed()) gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon.c_str(), nullptr);
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    // WebKit may keep the view and its content manager alive a little longer; none of
    // their signals may reach this object once the window is gone.
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    if (self->ucm_) {
        g_signal_handlers_disconnect_by_data(self->ucm_, self);
        g_object_unref(self->ucm_);
        self->ucm_ = nullptr;
    }
    // A worker waiting to send a piece would otherwise wait for a page that is gone.
    for (auto& weak : self->flows_)
        if (auto flow = weak.lock()) flow->fail("the window was closed");
    self->flows_.clear();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->settings_ = nullptr;
    self->server_.reset();
    self->window_gone();
}

void GtkWin::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) ++self->page_;
    if (event == WEBKIT_LOAD_FINISHED) self->page_loaded();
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

bool GtkWin::message_from_own_page_impl() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr && origin_of(uri) == origin_;
}

// Replies with `envelope` and lets go of the reply and its context. The text is handed to
// JavaScriptCore as it stands, with its length: no copy of ours, no strlen.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    auto* owned = new std::string(std::move(envelope));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    JSCValue* answer = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

void GtkWin::answer_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    std::weak_ptr<GtkWin> self = std::static_pointer_cast<GtkWin>(shared_from_this());
    const unsigned page = page_;
    auto flow = std::make_shared<PieceFlow>();
    auto pieces = [self, page, flow](std::string script) {
        if (!flow->take_turn()) return false;
        post_idle([self, page, flow, script = std::move(script)] {
            auto window = self.lock();
            if (!window || !window->run_piece(page, script, flow)) {
                flow->fail("the page that made the call is gone");
                flow->piece_done(std::nullopt);
            }
        });
        return true;
    };
    bool taken = receive_bridge_message(
        text,
        [self, page, reply, context, flow](std::string envelope) {
            flow->finish(std::move(envelope), [self, page, reply, context](std::string envelope) {
                auto window = self.lock();
                if (envelope.size() >= bridge_protocol::SCRIPT_ANSWER_FROM && window &&
                    window->hand_over_by_script(page, envelope, reply, context))
                    return;
                send_reply(reply, context, std::move(envelope));
            });
        },
        pieces);
    if (!taken) {
        webkit_script_message_reply_return_error_message(reply, "refused");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
}

// A message's reply costs WebKit about four copies of a large text (some kept until its
// collector runs); a script costs it about one. So a large answer goes to the page script
// as a script, and the reply, sent once that script has run, only names it. False, with
// `envelope` untouched, when the page that asked is no longer the one shown; true when the
// call is answered either way (the envelope is then taken).
bool GtkWin::hand_over_by_script(unsigned page, std::string& envelope, WebKitScriptMessageReply* reply,
                                 JSCContext* context) {
    if (view_ == nullptr || closed() || page != page_) return false;
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string key;
    };
    auto* pending = new Pending{reply, context, bridge_protocol::new_token()};
    {
        // The script takes the envelope over; only WebKit's own copy is made of it.
        const std::string script = bridge_protocol::delivery_script(pending->key, std::move(envelope));
        // WebKit takes its own copy of the script before this returns.
        webkit_web_view_evaluate_javascript(
            view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) {
                    g_object_unref(value);
                    send_reply(p->reply, p->context, bridge_protocol::delivered_reply(p->key));
                    return;
                }
                std::string why = error ? error->message : "the script did not run";
                if (error) g_error_free(error);
                logger().error("a bridge answer could not be handed to the page: " + why);
                send_reply(p->reply, p->context, bridge_protocol::rejection("the answer could not be handed to the page: " + why));
            },
            pending);
    }
    return true;
}

// Runs one piece of a list answer in the page; false when the page that asked is no longer
// the one shown.
bool GtkWin::run_piece(unsigned page, const std::string& script, const std::shared_ptr<PieceFlow>& flow) {
    if (view_ == nullptr || closed() || page != page_) return false;
    flows_.erase(std::remove_if(flows_.begin(), flows_.end(), [](const auto& weak) { return weak.expired(); }),
                 flows_.end());
    if (std::none_of(flows_.begin(), flows_.end(), [&](const auto& weak) { return weak.lock() == flow; }))
        flows_.push_back(flow);
    // WebKit takes its own copy of the script before this returns.
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<PieceFlow>> held(static_cast<std::shared_ptr<PieceFlow>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                g_object_unref(value);
                (*held)->piece_done(std::nullopt);
                return;
            }
            std::string why = error ? error->message : "the script did not run";
            if (error) g_error_free(error);
            logger().error("a piece of a bridge answer could not be handed to the page: " + why);
            (*held)->piece_done(why);
        },
        new std::shared_ptr<PieceFlow>(flow));
    return true;
}

void GtkWin::show_impl() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWin::restore_impl() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWin::destroy_impl() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkWin::begin_evaluate_impl(const std::string& script, EvaluateDone done) {
    using Done = EvaluateDone;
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

std::string GtkWin::current_url_impl() {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

}  // namespace

std::shared_ptr<Kit> make_gtk_kit() {
    // GTK has one display connection and one main loop per process, so there is one kit.
    static std::shared_ptr<Kit>* kit = new std::shared_ptr<Kit>(std::make_shared<GtkKit>());
    return *kit;
}

}  // namespace kit
