/*
 * Holds at most one filter. Register stores its registration, Start opens its gate,
 * BeginUnregister marks the filter unregistering and closes the gate, and FinishUnregister clears
 * it for the next Register. OperationCall pairs one operation's pre-callback with its
 * post-callback, calling the post only when the pre asked for it.
 */
#include "driver/host/FilterRegistry.h"

namespace qbx::host {

const flt::OperationRegistration* RegisteredFilter::OperationOf(flt::IrpMajor major) const noexcept {
    for (const auto& operation : registration_.Operations)
        if (operation.MajorFunction == major) return &operation;
    return nullptr;
}

flt::NTSTATUS FilterRegistry::Register(const flt::Registration& registration, flt::FilterManager& manager,
                                       flt::FilterPtr& filter) noexcept {
    std::lock_guard guard(lock_);
    // A second Register collides until FinishUnregister has run.
    if (registered_) return flt::STATUS_OBJECT_NAME_COLLISION;
    filter_.registration_ = registration;
    registered_ = true;
    // Releasing the handle is routed through the manager rather than deleting filter_, which the
    // registry owns.
    filter = flt::FilterPtr(&filter_, flt::ManagerRelease<flt::Filter>(manager));
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS FilterRegistry::Start(flt::Filter& filter) noexcept {
    std::lock_guard guard(lock_);
    // Start fails before Register, during unregistering, or for a filter that is not this
    // registry's own.
    if (!registered_ || unregistering_ || &filter != &filter_) return flt::STATUS_INVALID_PARAMETER;
    filter_.gate_.Open();
    return flt::STATUS_SUCCESS;
}

bool FilterRegistry::BeginUnregister(flt::Filter* filter) noexcept {
    {
        std::lock_guard guard(lock_);
        // Only the first caller gets true; a concurrent or repeated call returns false.
        if (!registered_ || unregistering_ || filter != &filter_) return false;
        unregistering_ = true;
    }
    // The gate is closed and waited on without lock_, so the registry's other calls are not held
    // up meanwhile.
    filter_.gate_.CloseAndWait();
    return true;
}

void FilterRegistry::FinishUnregister() noexcept {
    std::lock_guard guard(lock_);
    // With the registration cleared and registered_ false, ContextOf and UnloadCallback fail until
    // the next Register.
    filter_.registration_ = {};
    registered_ = false;
    unregistering_ = false;
}

bool FilterRegistry::Registered() const noexcept {
    std::lock_guard guard(lock_);
    return registered_;
}

flt::NTSTATUS FilterRegistry::ContextOf(const flt::Filter& filter, flt::ContextType type,
                                        flt::ContextRegistration& context) const noexcept {
    std::lock_guard guard(lock_);
    if (!registered_ || &filter != &filter_) return flt::STATUS_INVALID_PARAMETER;
    // The first registration of a matching type wins; later duplicates are never reached.
    for (const auto& registered : filter_.registration_.Contexts) {
        if (registered.Type != type) continue;
        context = registered;
        return flt::STATUS_SUCCESS;
    }
    return flt::STATUS_INVALID_PARAMETER;
}

flt::NTSTATUS FilterRegistry::UnloadCallback(flt::FilterUnloadCallback& unload) const noexcept {
    std::lock_guard guard(lock_);
    if (!registered_) return flt::STATUS_INVALID_PARAMETER;
    // The unload callback is copied out under the lock.
    unload = filter_.registration_.Unload;
    return flt::STATUS_SUCCESS;
}

flt::PreopStatus OperationCall::Pre(flt::CallbackData& data, const flt::FltObjects& objects) noexcept {
    // Without a registration for this operation, nothing is called and no post is due.
    if (operation_ == nullptr) return flt::PreopStatus::SuccessNoCallback;
    // A missing pre-callback counts as asking for the post-callback.
    const flt::PreopStatus status = operation_->PreOperation ? operation_->PreOperation(data, objects, completion_)
                                                             : flt::PreopStatus::SuccessWithCallback;
    // A post is due only when the pre asked for it and a post-callback exists.
    postDue_ = status == flt::PreopStatus::SuccessWithCallback && operation_->PostOperation;
    return status;
}

void OperationCall::Post(flt::CallbackData& data, const flt::FltObjects& objects, std::uint32_t flags) noexcept {
    if (!postDue_) return;
    // The flag is cleared before the call, so a repeated Post does nothing.
    postDue_ = false;
    operation_->PostOperation(data, objects, completion_, flags);
}

}  // namespace qbx::host
