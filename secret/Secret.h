#pragma once
// Owning storage for a password or key: its bytes are zeroed when they are freed, moved out of
// or reallocated, so no copy stays behind in freed memory. Header-only; link qbx_secret.

#include <sodium.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qbx::secret {

// An allocator whose freed blocks are zeroed first.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        sodium_memzero(block, count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : text_(text.data(), text.size()) {}
    // Takes the text and zeroes the caller's copy.
    static Secret Take(std::string& text) {
        Secret taken(text);
        Wipe(text);
        return taken;
    }
    Secret(const Secret& other) : text_(other.text_) {}
    Secret& operator=(const Secret& other) {
        if (this != &other) Assign(other.View());
        return *this;
    }
    Secret(Secret&& other) noexcept : text_(other.text_) { other.Clear(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            Assign(other.View());
            other.Clear();
        }
        return *this;
    }
    ~Secret() { Clear(); }

    std::string_view View() const noexcept { return {text_.data(), text_.size()}; }
    const char* Data() const noexcept { return text_.data(); }
    char* Data() noexcept { return text_.data(); }
    std::size_t Size() const noexcept { return text_.size(); }
    bool Empty() const noexcept { return text_.empty(); }

    void Append(std::string_view more) { text_.append(more.data(), more.size()); }
    void Resize(std::size_t size) { text_.resize(size); }
    // Zeroes every byte held, the short-text buffer inside the object included, and empties it.
    void Clear() noexcept {
        sodium_memzero(text_.data(), text_.capacity());
        text_.clear();
    }

    // Comparison in a time that depends on the lengths only.
    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return a.Size() == b.Size() && (a.Empty() || sodium_memcmp(a.Data(), b.Data(), a.Size()) == 0);
    }

    friend bool operator==(const Secret& a, std::string_view b) noexcept {
        return a.Size() == b.size() && (b.empty() || sodium_memcmp(a.Data(), b.data(), b.size()) == 0);
    }

    // Zeroes an ordinary string's bytes (its whole capacity) and empties it.
    static void Wipe(std::string& text) noexcept {
        sodium_memzero(text.data(), text.capacity());
        text.clear();
    }

private:
    void Assign(std::string_view text) {
        Clear();
        text_.append(text.data(), text.size());
    }

    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

}  // namespace qbx::secret
