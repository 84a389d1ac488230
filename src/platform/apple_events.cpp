/*
 * On macOS, implements Source through plain calls into the Objective-C runtime; on other systems
 * make_system_source returns null. install_get_url_handler builds an NSObject subclass at run
 * time, whose one method's C implementation wraps each event in a SystemEvent and passes it to a
 * handler held in a file-level pointer. An instance of that class is then registered with the
 * shared Apple Event manager, and run_loop_once pumps the run loop that delivers the events.
 */
#include "platform/apple_events.h"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>

#include <CoreFoundation/CoreFoundation.h>

#include "base/error.h"
#endif

namespace platform::apple_events {

#ifdef __APPLE__
namespace {

// Plain C calls into the Objective-C runtime keep this file an ordinary C++ source.
template <typename R = id, typename... A>
R send(id target, const char* selector, A... args) {
    // objc_msgSend must be called through a pointer of the method's exact signature, so each call
    // casts it to R(id, SEL, A...).
    return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(target, sel_registerName(selector), args...);
}

id class_named(const char* name) {
    id cls = reinterpret_cast<id>(objc_getClass(name));
    if (cls == nullptr) throw base::RuntimeError(std::string("Objective-C class not found: ") + name);
    return cls;
}

class SystemEvent : public GetUrlEvent {
public:
    explicit SystemEvent(id event) : event_(event) {}
    std::optional<std::string> direct_object_text() const override {
        id descriptor = send(event_, "paramDescriptorForKeyword:", static_cast<unsigned>(DIRECT_OBJECT_KEYWORD));
        if (descriptor == nullptr) return std::nullopt;
        id text = send(descriptor, "stringValue");
        // A parameter with no string value gives empty text rather than nothing.
        if (text == nullptr) return std::string();
        const char* utf8 = send<const char*>(text, "UTF8String");
        return std::string(utf8 ? utf8 : "");
    }

private:
    id event_;
};

// The handler object lives for the life of the process, as the event manager keeps
// only a weak reference to it.
Source::Handler* installed_handler = nullptr;

void handle_get_url_event(id, SEL, id event, id /*reply*/) {
    // Events arriving before a handler is installed are ignored.
    if (installed_handler) (*installed_handler)(SystemEvent(event));
}

class SystemSource : public Source {
public:
    void create_shared_application() override { send(class_named("NSApplication"), "sharedApplication"); }

    void install_get_url_handler(Handler handler) override {
        Class base_class = reinterpret_cast<Class>(class_named("NSObject"));
        // The class name is fixed, so a second install fails here and throws.
        Class cls = objc_allocateClassPair(base_class, "TavlinAppleURLHandler", 0);
        if (cls == nullptr) throw base::RuntimeError("the URL handler class is already declared");
        class_addMethod(cls, sel_registerName("handleGetURLEvent:withReplyEvent:"),
                        reinterpret_cast<IMP>(handle_get_url_event), "v@:@@");
        objc_registerClassPair(cls);
        // The handler is heap-allocated and never freed; it is set before registration, so the
        // first event already finds it.
        installed_handler = new Handler(std::move(handler));
        id instance = send(send(reinterpret_cast<id>(cls), "alloc"), "init");
        id manager = send(class_named("NSAppleEventManager"), "sharedAppleEventManager");
        send<void>(manager, "setEventHandler:andSelector:forEventClass:andEventID:", instance,
                   sel_registerName("handleGetURLEvent:withReplyEvent:"), GET_URL_CODE, GET_URL_CODE);
    }

    void run_loop_once(double limit_seconds) override {
        id limit = send(class_named("NSDate"), "dateWithTimeIntervalSinceNow:", limit_seconds);
        id loop = send(class_named("NSRunLoop"), "currentRunLoop");
        send<bool>(loop, "runMode:beforeDate:", reinterpret_cast<id>(kCFRunLoopDefaultMode), limit);
    }
};

}  // namespace

std::unique_ptr<Source> make_system_source() { return std::make_unique<SystemSource>(); }
#else
std::unique_ptr<Source> make_system_source() { return nullptr; }
#endif

}  // namespace platform::apple_events
