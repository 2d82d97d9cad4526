#pragma once
// The simulated game's control functions, looked up in the same library file the
// reader loads as its GPIO library, so both see one game.

#include <QString>

namespace pellindrow::demo {

class SimGame {
public:
    explicit SimGame(const QString& library);
    bool loaded() const { return handle_ != nullptr; }
    QString error() const { return error_; }

    int coinPulses() const;
    int ticketsPaid() const;
    int ticketsPending() const;
    int ticketLine() const;
    void payTickets(int n) const;

private:
    template <typename F>
    F lookup(const char* name) const;

    void* handle_ = nullptr;
    QString error_;
};

}  // namespace pellindrow::demo
