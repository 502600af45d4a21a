#pragma once
// A value that copies share until one of them changes it: copying one costs a pointer, and the
// first change after a copy copies the value (the store's sections, which every edit's draft
// copies and changes only one of). Each holds a stamp, new at every change: two with the same
// stamp hold the same value, so what was built from one (the file's text of a section) serves for
// the other.
//
// A copy may live in another thread than the one it was taken from (the draft of an edit and the
// store), as long as each copy is used by one thread at a time: a change copies the value while
// another shares it, and changes it in place only once no other holds it.
//
//   CopyOnWrite<std::map<std::string, std::string>> labels;
//   auto draft = labels;            // shares the map
//   draft.edit()["a"] = "Drums";    // the draft's own map now; `labels` is as it was

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace ks {

template <typename T>
class CopyOnWrite {
public:
    CopyOnWrite() : CopyOnWrite(T{}) {}
    CopyOnWrite(T value) : value_(std::make_shared<T>(std::move(value))), stamp_(next_stamp()) {}
    CopyOnWrite& operator=(T value) {
        value_ = std::make_shared<T>(std::move(value));
        stamp_ = next_stamp();
        return *this;
    }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }

    // The value to change, this copy's own.
    T& edit() {
        if (value_.use_count() != 1) {
            value_ = std::make_shared<T>(*value_);
        } else {
            // The last other holder let go: what it read of the value comes before this change.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        stamp_ = next_stamp();
        return *value_;
    }

    uint64_t stamp() const { return stamp_; }
    // The value as this copy holds it now, to read on any thread for as long as it is kept: while
    // it is kept, a change of this copy copies the value first.
    std::shared_ptr<const T> shared() const { return value_; }

private:
    static uint64_t next_stamp() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    std::shared_ptr<T> value_;
    uint64_t stamp_;
};

}  // namespace ks
