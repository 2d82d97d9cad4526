#pragma once
// A field of the settings record that the ticket-counting thread shares with the main
// thread. Every read and write takes the record's one lock; a read-modify-write
// sequence holds Settings::sharedLock() across it.

#include <QRecursiveMutex>
#include <mutex>

namespace pellindrow {

template <typename T>
class LockedField {
public:
    LockedField(QRecursiveMutex& mutex, T value) : mutex_(mutex), value_(std::move(value)) {}
    LockedField(const LockedField&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    operator T() const { return get(); }
    LockedField& operator=(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        return *this;
    }
    LockedField& operator=(const LockedField& other) { return *this = other.get(); }

private:
    QRecursiveMutex& mutex_;
    T value_;
};

}  // namespace pellindrow
