#pragma once
// A settings field that the ticket-counting thread shares with the main thread.
// Every read and write takes the record's one lock; a read-modify-write sequence
// holds App::sharedLock() across it.

#include <QRecursiveMutex>
#include <mutex>

namespace pellindrow {

template <typename T>
class Shared {
public:
    Shared(QRecursiveMutex& mutex, T value) : mutex_(mutex), value_(std::move(value)) {}
    Shared(const Shared&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    operator T() const { return get(); }
    Shared& operator=(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        return *this;
    }
    Shared& operator=(const Shared& other) { return *this = other.get(); }

private:
    QRecursiveMutex& mutex_;
    T value_;
};

}  // namespace pellindrow
