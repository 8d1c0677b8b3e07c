#pragma once
// Records the filter attaches to streams and volumes. The host allocates each record, counts its
// references and, when the last one goes, runs the filter's cleanup callback and destroys it.
// The filter holds every reference in a ContextRef, so each path releases what it took.

#include <atomic>
#include <cstdint>
#include <utility>

namespace qbx::flt {

enum class ContextType : std::uint16_t { Volume = 0x0001, Stream = 0x0004 };

class Context;

// Implemented by the host that allocated a context.
class ContextReleaser {
public:
    virtual void ReleaseContext(Context& context) noexcept = 0;

protected:
    ~ContextReleaser() = default;
};

// Base of every record the filter defines; the host keeps its bookkeeping here.
class Context {
public:
    Context() noexcept = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    virtual ~Context() = default;

private:
    friend class ContextBookkeeping;
    ContextReleaser* releaser_ = nullptr;
    ContextType type_{};
    std::atomic<std::uint32_t> references_{0};
};

// For hosts only: the reference count and owner of a context.
class ContextBookkeeping {
public:
    static void Adopt(Context& context, ContextReleaser& releaser, ContextType type) noexcept {
        context.releaser_ = &releaser;
        context.type_ = type;
        context.references_.store(1, std::memory_order_relaxed);
    }
    static void AddReference(Context& context) noexcept { context.references_.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference.
    static bool DropReference(Context& context) noexcept {
        return context.references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    static ContextType Type(const Context& context) noexcept { return context.type_; }
    static void Release(Context& context) noexcept { context.releaser_->ReleaseContext(context); }
};

// One counted reference to a context of type T.
template <class T>
class ContextRef {
public:
    ContextRef() noexcept = default;
    // Takes over one reference that the caller holds.
    explicit ContextRef(T* adopted) noexcept : context_(adopted) {}
    ContextRef(ContextRef&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    ContextRef& operator=(ContextRef&& other) noexcept {
        if (this != &other) {
            Reset();
            context_ = std::exchange(other.context_, nullptr);
        }
        return *this;
    }
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;
    ~ContextRef() { Reset(); }

    // Releases the reference (the filter platform's release of a context).
    void Reset() noexcept {
        if (context_ != nullptr) ContextBookkeeping::Release(*std::exchange(context_, nullptr));
    }
    // A second reference to the same context.
    ContextRef AddReference() const noexcept {
        if (context_ != nullptr) ContextBookkeeping::AddReference(*context_);
        return ContextRef(context_);
    }

    T* Get() const noexcept { return context_; }
    T* operator->() const noexcept { return context_; }
    T& operator*() const noexcept { return *context_; }
    explicit operator bool() const noexcept { return context_ != nullptr; }

    // The same reference seen as the filter's own record type, which the caller knows it is.
    template <class U>
    ContextRef<U> StaticCast() && noexcept {
        return ContextRef<U>(static_cast<U*>(std::exchange(context_, nullptr)));
    }

private:
    T* context_ = nullptr;
};

}  // namespace qbx::flt
