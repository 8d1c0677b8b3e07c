#pragma once
// Fixed-size entries from a list the host keeps per filter: cheap, interlocked, may run out.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qbx::flt {

class LookasideList {
public:
    virtual ~LookasideList() = default;
    // Memory for one entry, nullptr when the list is exhausted.
    virtual void* Allocate() noexcept = 0;
    virtual void Free(void* entry) noexcept = 0;
};

// One entry holding a T, constructed in place and returned to its list on destruction.
template <class T>
class LookasideEntry {
public:
    LookasideEntry() noexcept = default;
    // Takes over an entry that Release() handed out earlier.
    LookasideEntry(LookasideList& list, T* adopted) noexcept : list_(&list), entry_(adopted) {}
    LookasideEntry(LookasideEntry&& other) noexcept
        : list_(other.list_), entry_(std::exchange(other.entry_, nullptr)) {}
    LookasideEntry& operator=(LookasideEntry&& other) noexcept {
        if (this != &other) {
            Reset();
            list_ = other.list_;
            entry_ = std::exchange(other.entry_, nullptr);
        }
        return *this;
    }
    ~LookasideEntry() { Reset(); }

    // An entry with a value-initialised T, empty when the list has none.
    static LookasideEntry Allocate(LookasideList& list) noexcept {
        static_assert(std::is_nothrow_default_constructible_v<T>);
        void* memory = list.Allocate();
        return LookasideEntry(list, memory == nullptr ? nullptr : ::new (memory) T());
    }

    void Reset() noexcept {
        if (entry_ != nullptr) {
            T* entry = std::exchange(entry_, nullptr);
            entry->~T();
            list_->Free(entry);
        }
    }
    // Hands the entry on (for example as a completion context); adopt it again to free it.
    T* Release() noexcept { return std::exchange(entry_, nullptr); }

    T* operator->() const noexcept { return entry_; }
    T& operator*() const noexcept { return *entry_; }
    explicit operator bool() const noexcept { return entry_ != nullptr; }

private:
    LookasideList* list_ = nullptr;
    T* entry_ = nullptr;
};

}  // namespace qbx::flt
