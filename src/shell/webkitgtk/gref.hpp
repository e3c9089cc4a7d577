#pragma once

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace brimvale::shell {

// How each kind of reference is let go: GObjects by g_object_unref, boxed types by their own.
inline void gref_release(GBytes* bytes) {
    g_bytes_unref(bytes);
}
inline void gref_release(GSource* source) {
    g_source_unref(source);
}
inline void gref_release(WebKitUserScript* script) {
    webkit_user_script_unref(script);
}
inline void gref_release(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_unref(reply);
}
template <typename T> void gref_release(T* object) {
    g_object_unref(object);
}

/// Owns one reference to a GLib object and lets it go when it goes away.
template <typename T> class GRef {
public:
    GRef() = default;
    /// Takes over a reference the caller owns (a "transfer full" result).
    static GRef adopt(T* pointer) {
        GRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    GRef(GRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = std::exchange(other.pointer_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    void reset() {
        if (pointer_ != nullptr) {
            gref_release(std::exchange(pointer_, nullptr));
        }
    }
    T* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

private:
    T* pointer_ = nullptr;
};

} // namespace brimvale::shell
