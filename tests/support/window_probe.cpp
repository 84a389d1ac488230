// Looks at GTK kit windows from outside, through the toolkit's list of toplevels, for
// tests; the window class itself carries no test hooks.
#include "support/window_probe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <set>

#include "base/error.h"

namespace testsupport {
namespace {

// The toplevel that shows `window`: same title and same page. Main thread.
GtkWindow* toplevel_of(kit::Window& window, const std::string& current_url) {
    // Each toplevel whose title and web view URI match overwrites this, so with several matches
    // the last one listed wins; with none it stays null.
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* candidate = GTK_WINDOW(item->data);
        const char* title = gtk_window_get_title(candidate);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(candidate));
        // Skips windows with no title, a different title, or a child that is not a WebKit web
        // view, so the cast on the next line only sees web views.
        if (title == nullptr || window.title() != title || child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
        if (uri != nullptr && current_url == uri) found = candidate;
    }
    // Frees only the list; the windows in it are not released here.
    g_list_free(toplevels);
    return found;
}

}  // namespace

SnapshotStats snapshot_stats(kit::Window& window, std::uint32_t background_rgb) {
    struct Outcome {
        std::uint32_t background = 0;
        std::promise<SnapshotStats> result;
    };
    // Shared ownership lets the asynchronous snapshot callback hold the outcome through its own
    // reference, independent of this function's locals.
    auto outcome = std::make_shared<Outcome>();
    // Drops any bits above 0xRRGGBB so the value compares with pixels that are masked the same
    // way.
    outcome->background = background_rgb & 0xFFFFFFu;
    auto future = outcome->result.get_future();
    std::string url = window.get_current_url();
    kit::make_gtk_kit()->run_on_main([&] {
        GtkWindow* toplevel = toplevel_of(window, url);
        if (toplevel == nullptr) throw base::RuntimeError("not a window on the GTK kit's display");
        auto* heap = new std::shared_ptr<Outcome>(outcome);
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel))), WEBKIT_SNAPSHOT_REGION_VISIBLE,
            WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface == nullptr) {
                    // The message is copied into a std::string before the GError is freed on the
                    // next line.
                    std::string message = error ? error->message : "no snapshot";
                    if (error) g_error_free(error);
                    (*out)->result.set_exception(std::make_exception_ptr(base::RuntimeError(message)));
                    return;
                }
                SnapshotStats stats;
                // Mapping gives an image surface with readable pixel data, whatever kind of
                // surface the snapshot is.
                cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
                stats.width = cairo_image_surface_get_width(image);
                stats.height = cairo_image_surface_get_height(image);
                int stride = cairo_image_surface_get_stride(image);
                const unsigned char* pixels = cairo_image_surface_get_data(image);
                std::set<std::uint32_t> colours;
                for (int y = 0; y < stats.height; ++y) {
                    // Rows start `stride` bytes apart, which can be more than width times four, so
                    // each row is addressed from its own offset.
                    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
                    for (int x = 0; x < stats.width; ++x) {
                        // Keeps the low 24 bits of each 32-bit pixel word; for example, 0x80FFFFFF
                        // and 0xFFFFFFFF both become 0xFFFFFF and count as one colour.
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
    // Blocks until the callback sets a value or an exception, and rethrows that exception here.
    return future.get();
}

bool mapped_on_screen(kit::Window& window) {
    std::string url = window.get_current_url();
    bool mapped = false;
    kit::make_gtk_kit()->run_on_main([&] {
        GtkWindow* toplevel = toplevel_of(window, url);
        if (toplevel == nullptr) throw base::RuntimeError("not a window on the GTK kit's display");
        mapped = gtk_widget_get_mapped(GTK_WIDGET(toplevel));
    });
    return mapped;
}

}  // namespace testsupport
