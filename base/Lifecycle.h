#pragma once
// The reader's start-up sequence, as the windows below the application object reach
// it: a restart from the main window or a menu runs Startup, the employee menu's play
// and the not-connected window's retry run Main. The application object implements it.
//
// Main thread.

namespace pellindrow {

class Lifecycle {
public:
    virtual void Startup() = 0;
    virtual void Main() = 0;
    // The administrator menu's "Update".
    virtual void CheckForUpdate() = 0;

    static Lifecycle& instance();
    static bool exists();

protected:
    Lifecycle();
    virtual ~Lifecycle();
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;
};

}  // namespace pellindrow
