/*
 * Keeps every RegisteredOpen in an intrusive doubly linked list with a count, both guarded by one
 * mutex. Add links an open at the head, and Remove unlinks it and then deletes it outside the
 * lock, so a registered open must come from new and is owned by the registry from Add on. The
 * destructor removes the head until the list is empty.
 */
#include "driver/fuse/OpenRegistry.h"

namespace qbx::fuse {

OpenRegistry::~OpenRegistry() {
    while (first_ != nullptr) Remove(first_);
}

void OpenRegistry::Add(RegisteredOpen& open) noexcept {
    std::lock_guard guard(lock_);
    // previous_ is not reset here, so open must be a fresh handle that is in no list.
    open.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &open;
    first_ = &open;
    ++count_;
}

void OpenRegistry::Remove(RegisteredOpen* open) noexcept {
    {
        std::lock_guard guard(lock_);
        if (open->previous_ != nullptr) {
            open->previous_->next_ = open->next_;
        } else {
            // An open with no predecessor is the head, so first_ moves on to its successor.
            first_ = open->next_;
        }
        if (open->next_ != nullptr) open->next_->previous_ = open->previous_;
        --count_;
    }
    // Deleting through the virtual destructor frees the whole derived handle.
    delete open;
}

RegisteredOpen* OpenRegistry::Any() const noexcept {
    std::lock_guard guard(lock_);
    // The head may be removed by another thread as soon as the lock is dropped.
    return first_;
}

std::size_t OpenRegistry::Count() const noexcept {
    std::lock_guard guard(lock_);
    return count_;
}

}  // namespace qbx::fuse
