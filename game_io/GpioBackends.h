#pragma once
// The two ways down to the pins behind the GPIO module (Gpio.cpp picks one). Each
// loads its library by name on first use and keeps it loaded for good.

#include <QString>

#include <map>
#include <mutex>
#include <string>

namespace pellindrow::GPIO {

class Lines {
public:
    virtual ~Lines() = default;
    virtual void setup() = 0;
    virtual void pinMode(int pin, int mode, int idleLevel) = 0;
    virtual void write(int pin, int value) = 0;
    virtual int read(int pin) = 0;
    // Another way was chosen: let go of what is held. Calls that still arrive (a
    // thread that picked this one up just before) fail instead of taking lines again.
    virtual void retire() {}
};

// Finds `symbol` in `library`, loading the library on first use; throws GpioUnavailable
// naming the symbol and the library when either is missing. `handle` is the kept
// handle (null until loaded); the caller holds the lock that guards it.
void* findFunction(void*& handle, const QString& library, const char* symbol);

// A call went through: failures shown before may be shown again when they recur.
void forgetReportedFailures();

// wiringPi's four calls, Broadcom numbering.
class WiringPiLines final : public Lines {
public:
    explicit WiringPiLines(QString library) : library_(std::move(library)) {}
    void setup() override;
    void pinMode(int pin, int mode, int idleLevel) override;
    void write(int pin, int value) override;
    int read(int pin) override;

private:
    template <typename Fn>
    Fn function(Fn WiringPiLines::*slot, const char* symbol);

    const QString library_;
    std::mutex mutex_;  // guards handle_ and the functions (not the calls: each is one library call)
    void* handle_ = nullptr;
    int (*setup_)() = nullptr;
    void (*pinMode_)(int, int) = nullptr;
    void (*write_)(int, int) = nullptr;
    int (*read_)(int) = nullptr;
};

// libgpiod (v1, libgpiod.so.2) on one chip; the line offsets are the Broadcom numbers
// on a Raspberry Pi's /dev/gpiochip0.
class GpiodLines final : public Lines {
public:
    GpiodLines(QString library, QString chip) : library_(std::move(library)), chipPath_(std::move(chip)) {}
    ~GpiodLines() override;
    void setup() override;
    void pinMode(int pin, int mode, int idleLevel) override;
    void write(int pin, int value) override;
    int read(int pin) override;
    void retire() override;

private:
    struct Line {
        void* handle = nullptr;
        bool output = false;
    };
    void* chipLocked();
    // The line of `pin`, requested now when it is not held in the direction asked for.
    void* lineLocked(int pin, bool output, int level);
    void releaseAllLocked();
    void* fn(const char* symbol);
    QString lineName(int pin) const;

    const QString library_;
    const QString chipPath_;
    // Guards everything below and every call into the library: a line must not be
    // released while another thread writes it. Each call is one short ioctl.
    std::mutex mutex_;
    void* handle_ = nullptr;
    std::map<std::string, void*> functions_;
    void* chip_ = nullptr;
    std::map<int, Line> lines_;
    bool retired_ = false;
};

}  // namespace pellindrow::GPIO
