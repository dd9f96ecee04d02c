// A GObject reference held for the life of its owner (unref in the destructor). Internal to the shell.
#pragma once

#include <utility>

#include <glib-object.h>

namespace desktop::shell {

template <class T>
class GPtr {
public:
    GPtr() = default;
    explicit GPtr(T* p) : p_(p) {}  // takes over a reference the caller owns
    GPtr(const GPtr&) = delete;
    GPtr& operator=(const GPtr&) = delete;
    GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GPtr& operator=(GPtr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~GPtr() { reset(); }
    void reset(T* p = nullptr) {
        if (p_) g_object_unref(p_);
        p_ = p;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace desktop::shell
