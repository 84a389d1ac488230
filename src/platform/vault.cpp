#include "platform/vault.h"

#include <libsecret/secret.h>

#include <cassert>

#include "base/error.h"

namespace platform::vault {
namespace {

// Items are found by their attributes alone, whatever schema name an earlier writer gave
// them; "service" and "username" are the attribute names generic-password tools use.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

void assert_off_gui_thread() {
    // The GTK loop owns the default context while it runs; a vault call there could sit
    // behind an unlock prompt and freeze every window.
    assert(!g_main_context_is_owner(g_main_context_default()));
}

struct ErrorOwner {
    GError* error = nullptr;
    ~ErrorOwner() {
        if (error) g_error_free(error);
    }
    [[noreturn]] void raise(const char* what) const {
        throw base::RuntimeError(std::string(what) + ": " + (error && error->message ? error->message : "unknown error"));
    }
};

}  // namespace

bool secret_service_available() {
    ErrorOwner failure;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &failure.error);
    if (!service) return false;
    // A proxy exists even when nobody owns the service's bus name.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const bool reachable = owner != nullptr;
    g_free(owner);
    g_object_unref(service);
    return reachable;
}

std::optional<std::string> read(const std::string& service, const std::string& account) {
    assert_off_gui_thread();
    ErrorOwner failure;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &failure.error, "service", service.c_str(),
                                                "username", account.c_str(), nullptr);
    if (failure.error) failure.raise("secret lookup failed");
    if (!secret) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    return text;
}

void write(const std::string& service, const std::string& account, const std::string& secret) {
    assert_off_gui_thread();
    ErrorOwner failure;
    const std::string label = "Password for '" + account + "' on '" + service + "'";
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &failure.error, "service",
                                                       service.c_str(), "username", account.c_str(), nullptr);
    if (!stored) failure.raise("secret store failed");
}

bool remove(const std::string& service, const std::string& account) {
    assert_off_gui_thread();
    ErrorOwner failure;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &failure.error, "service",
                                                        service.c_str(), "username", account.c_str(), nullptr);
    if (failure.error) failure.raise("secret removal failed");
    return removed != FALSE;
}

}  // namespace platform::vault
