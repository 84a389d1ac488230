/*
 * Keeps the process-wide kit and the handler for refused navigations in one never-destroyed struct
 * behind a single mutex. current() builds the GTK kit on its first call unless set_current
 * installed another, and after set_current(nullptr) the next current() builds a fresh one.
 */
#include "kit/kit.h"

#include <mutex>

#include "kit/log.h"

namespace kit {
namespace {

struct Globals {
    std::mutex mutex;
    std::shared_ptr<Kit> kit;
    std::function<void(const std::string&)> external_navigation;
};

Globals& globals() {
    // Never destroyed: window threads may still ask for the kit while the process ends.
    static Globals* g = new Globals;
    return *g;
}

}  // namespace

Kit& current() {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    if (!g.kit) g.kit = make_gtk_kit();
    return *g.kit;
}

void set_current(std::shared_ptr<Kit> kit) {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.kit = std::move(kit);
}

void set_external_navigation_handler(std::function<void(const std::string& url)> handler) {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.external_navigation = std::move(handler);
}

void report_external_navigation(const std::string& url) {
    std::function<void(const std::string&)> handler;
    {
        Globals& g = globals();
        std::lock_guard lock(g.mutex);
        // Copied under the lock and called outside it, so a handler that calls current() or
        // set_external_navigation_handler never locks the same mutex twice.
        handler = g.external_navigation;
    }
    logger().info("refused navigation to another origin: " + url);
    if (!handler) return;
    try {
        handler(url);
    } catch (const std::exception& e) {
        logger().error(std::string("external navigation handler failed: ") + e.what());
    }
}

}  // namespace kit
