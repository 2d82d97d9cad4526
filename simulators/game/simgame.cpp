// A game wired to the reader, built into both stand-in GPIO libraries the reader
// loads (libwiringPi.so with wiringpi_calls.cpp, libgpiod.so.2 with gpiod_calls.cpp).
//
// The reader sees the GPIO calls it expects; the game behind them counts coin
// pulses, asks for tickets on its request line and counts the notches it is given,
// and keeps a time-stamped log of every write. simgame_api.h is the control side.

#include "GameCore.h"
#include "simgame_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>


namespace {

// Pin numbers 0 to 63 index the level and mode tables. Pin numbers that come from callers pass
// validPin before they are used as an index.
constexpr int kPins = 64;
constexpr int64_t kNsPerMs = 1'000'000;

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // time_t after about two seconds. 3 s and 500 ns give 3,000,000,500.
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool validPin(int pin) { return pin >= 0 && pin < kPins; }

// A line into the game that it watches for pulses: a move away from the rest level
// and back. A pulse whose active part is shorter than minWidthNs is missed.
struct PulseInput {
    // The level that counts as no pulse. With 1 here a pulse is a dip to 0 and back.
    int restLevel = 0;
    bool active = false;
    // Meaningful only while active is true.
    int64_t activeSinceNs = 0;
    int64_t minWidthNs = 0;
    // A completed pulse is counted either here or in missed, not in both.
    int pulses = 0;
    int missed = 0;

    // Returns true when this level completes a pulse the game accepts.
    bool onLevel(int level, int64_t t)
    {
        // Writing the same level again matches neither branch, so it neither starts a second pulse
        // nor restarts the width measurement.
        if (!active && level != restLevel) {
            active = true;
            activeSinceNs = t;
        } else if (active && level == restLevel) {
            active = false;
            // The width is judged only at the return to rest. With a minimum of 5 ms, a pulse of 3
            // ms is missed and one of exactly 5 ms is accepted.
            if (t - activeSinceNs < minWidthNs) {
                ++missed;
                return false;
            }
            ++pulses;
            return true;
        }
        return false;
    }
};

// One request for a run of tickets. Only the burst at the front of the queue can have a due time,
// because the gap of a later one counts from a moment that is not known yet.
struct Burst {
    int tickets;
    int64_t gapNs;
    int64_t startNs;  // -1 until the burst before it has been paid
};

// The dispenser and coin side kept in a file shared with another process, or null.
simgame_shared* sharedGame()
{
    // The static initializer runs once, so the environment is read at the first call only. Its
    // result, null included, holds for the rest of the process, and a game cannot change between
    // shared and private mode.
    static simgame_shared* mapped = []() -> simgame_shared* {
        const char* path = std::getenv("PELLINDROW_SIMGAME_SHARED");
        if (!path || !*path)
            return nullptr;
        const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        void* p = MAP_FAILED;
        // Growing a new file fills it with zeros, which read as nothing ordered, nothing paid and
        // slot 0. A file that already has this size keeps its contents, which is how state carries
        // over to the next process. Without the full size, touching the mapping past the end of
        // the file would raise SIGBUS.
        if (::ftruncate(fd, sizeof(simgame_shared)) == 0)
            p = ::mmap(nullptr, sizeof(simgame_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        // The mapping stays valid after its descriptor is closed.
        return p == MAP_FAILED ? nullptr : static_cast<simgame_shared*>(p);
    }();
    return mapped;
}

// State of the simulated machine. Writes to the coin and notch pins feed the two PulseInputs, and
// an accepted notch goes to onNotch, which pays a ticket. Privately, requests travel from queue to
// remaining, and remaining drives the request line. In shared mode the line comes from comparing
// ordered in the file with ticketsPaid, and persistLocked saves the result. The methods take no
// lock themselves: callers hold mutex.
struct Game {
    std::mutex mutex;  // guards every field below
    std::vector<simgame_write> log;
    // Last level written, reduced to 0 or 1. The entry for the request pin is not used for
    // reading, since lineLocked computes that level.
    int level[kPins]{};
    int mode[kPins]{};
    PulseInput coin;
    PulseInput notch;
    // In shared mode this continues from the count in the file, so it spans several reader
    // processes.
    int ticketsPaid = 0;
    int burstsPaid = 0;
    int remaining = 0;  // tickets left in the running burst; the request line is 1 while > 0
    std::deque<Burst> queue;
    int setupCalls = 0;
    bool failSetup = false;

    Game()
    {
        // The defaults come first and the saved state is laid over them. In the other order the
        // reset would wipe what was just restored.
        resetLocked();
        if (simgame_shared* sh = sharedGame()) {
            // The mask keeps the index at 0 or 1 whatever number the file holds.
            const int slot = std::atomic_ref<int32_t>(sh->slot).load() & 1;
            ticketsPaid = static_cast<int>(sh->snap[slot].paid);
            level[SIMGAME_PIN_NOTCH] = sh->snap[slot].notch_level;
            notch.active = sh->snap[slot].notch_active != 0;
            // The start time of a pulse is not saved, so the width of one left open by an earlier
            // process is measured from this load.
            notch.activeSinceNs = monotonicNs();
            coin.pulses = static_cast<int>(sh->snap[slot].coins);
            level[SIMGAME_PIN_COIN] = sh->snap[slot].coin_level;
            coin.active = sh->snap[slot].coin_active != 0;
            coin.activeSinceNs = monotonicNs();
        }
    }

    // Shared mode: the dispenser's and the coin input's state after a write,
    // committed by the flip.
    void persistLocked()
    {
        simgame_shared* sh = sharedGame();
        if (!sh)
            return;
        std::atomic_ref<int32_t> slot(sh->slot);
        // The snapshot not in use is the one to fill: slot 0 gives 1 and slot 1 gives 0. The
        // current one stays intact until the flip.
        const int next = (slot.load() & 1) ^ 1;
        sh->snap[next].paid = ticketsPaid;
        sh->snap[next].notch_level = level[SIMGAME_PIN_NOTCH];
        sh->snap[next].notch_active = notch.active ? 1 : 0;
        sh->snap[next].coins = coin.pulses;
        sh->snap[next].coin_level = level[SIMGAME_PIN_COIN];
        sh->snap[next].coin_active = coin.active ? 1 : 0;
        // Release order makes the snapshot fields visible before the new slot number. A process
        // that loads slot with acquire order therefore sees the whole snapshot it points to.
        slot.store(next, std::memory_order_release);
    }

    void resetLocked()
    {
        log.clear();
        // clear alone would keep the capacity, which can reach a million entries of 16 bytes.
        log.shrink_to_fit();
        for (int i = 0; i < kPins; ++i) {
            level[i] = 0;
            mode[i] = -1;
        }
        // A fresh PulseInput also drops the minimum width and puts the rest level back to 0.
        coin = PulseInput{};
        notch = PulseInput{};
        ticketsPaid = burstsPaid = remaining = 0;
        queue.clear();
        setupCalls = 0;
        failSetup = false;
    }

    // Starts the next queued burst once its time has come. Called on every entry
    // point, so the request line rises at the first look after the due time.
    void advanceLocked(int64_t now)
    {
        // A running burst holds back the next one, even when that one is already due.
        if (remaining > 0 || queue.empty())
            return;
        const Burst& next = queue.front();
        if (next.startNs >= 0 && now >= next.startNs) {
            // The count is read before pop_front, which destroys the element that next refers to.
            remaining = next.tickets;
            queue.pop_front();
        }
    }

    void enqueueLocked(int tickets, int64_t gapNs, int64_t now)
    {
        const bool idle = remaining == 0 && queue.empty();
        // On an idle game the gap counts from now, so a gap of 0 is due at once and the
        // advanceLocked below starts it. Otherwise -1 holds the burst back until onNotch pays the
        // last ticket before it and fills in the time.
        queue.push_back(Burst{tickets, gapNs, idle ? now + gapNs : -1});
        advanceLocked(now);
    }

    void onNotch(int64_t now)
    {
        if (simgame_shared* sh = sharedGame()) {
            // With ordered at 5, a notch raises paid from 4 to 5, and a further one changes
            // nothing. Bursts and the local queue play no part in this mode.
            if (std::atomic_ref<int64_t>(sh->ordered).load() > ticketsPaid)
                ++ticketsPaid;
            return;
        }
        if (remaining == 0)
            return;  // a notch nobody asked for (ticket advance)
        ++ticketsPaid;
        // For a burst of 2 the first notch leaves 1 and returns here. The second reaches 0 and
        // completes the burst.
        if (--remaining > 0)
            return;
        ++burstsPaid;
        // The gap is measured from the notch that paid the last ticket. With a gap of 0 the next
        // burst starts in the call below, under the same lock, so nobody sees the request line
        // drop in between.
        if (!queue.empty())
            queue.front().startNs = now + queue.front().gapNs;
        advanceLocked(now);
    }

    int pending() const
    {
        // Moving a burst from the queue to remaining does not change this sum, so the result is
        // the same whether or not a due burst has been started.
        int n = remaining;
        for (const Burst& b : queue)
            n += b.tickets;
        return n;
    }

    // The line is worked out at each look. No timer raises it, which is why a private game has to
    // advance first.
    int lineLocked(int64_t now)
    {
        if (simgame_shared* sh = sharedGame())
            return std::atomic_ref<int64_t>(sh->ordered).load() > ticketsPaid ? 1 : 0;
        advanceLocked(now);
        return remaining > 0 ? 1 : 0;
    }

    PulseInput* inputFor(int pin)
    {
        if (pin == SIMGAME_PIN_COIN)
            return &coin;
        if (pin == SIMGAME_PIN_NOTCH)
            return &notch;
        // Only the coin and notch pins count pulses. Callers treat null as nothing to set or
        // nothing missed.
        return nullptr;
    }
};

// Never destroyed: the control thread and late GPIO calls may outlive static
// destruction at process exit.
Game& game()
{
    static Game* g = new Game;
    return *g;
}

// ---- Control channel ----

struct Server {
    std::mutex mutex;  // guards running, path, stopWrite
    bool running = false;
    std::string path;
    int stopWrite = -1;
    // Set by simgame_serve and moved out by simgame_stop_serving, both under mutex. The join
    // happens after the lock is released.
    std::thread thread;
};

Server& server()
{
    static Server* s = new Server;
    return *s;
}

// Accepts a whole decimal number from lo to hi and leaves *out alone on failure. "12x" is refused
// because parsing stops at the x.
bool parseInt(const std::string& text, long lo, long hi, int* out)
{
    if (text.empty())
        return false;
    // strtol does not clear errno on success, so an older error would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = int(v);
    return true;
}

std::vector<std::string> words(const char* line)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = line; *p; ++p) {
        // Runs of separators yield no empty words, and taking carriage return as one lets clients
        // end lines with CR LF.
        if (*p == ' ' || *p == '\t' || *p == '\r') {
            if (!cur.empty())
                out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        out.push_back(std::move(cur));
    return out;
}

std::string statusText()
{
    Game& g = game();
    // One lock covers all the figures, so they describe a single moment. The fields are read
    // directly because the simgame_ getters would lock this non-recursive mutex again.
    std::lock_guard lock(g.mutex);
    const int line = g.lineLocked(monotonicNs());
    // The fixed text, ten ints of at most 11 characters and a 20-digit log size need about 245
    // bytes.
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "coins=%d notches=%d tickets_paid=%d pending=%d bursts_paid=%d line=%d "
                  "coin_idle=%d coin_level=%d notch_level=%d setup_calls=%d writes=%zu",
                  g.coin.pulses, g.notch.pulses, g.ticketsPaid, g.pending(), g.burstsPaid, line,
                  g.coin.restLevel, g.level[SIMGAME_PIN_COIN], g.level[SIMGAME_PIN_NOTCH],
                  g.setupCalls, g.log.size());
    return buf;
}

// Must be called without the game's mutex held, since the functions it calls take it. A command
// runs only when its name, word count and ranges all match; anything else falls through to the
// error at the end.
std::string answer(const char* line)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return "error empty command";
    const std::string& cmd = w[0];
    int a = 0;
    int b = 0;
    if (cmd == "status" && w.size() == 1)
        return "ok " + statusText();
    if (cmd == "win" && w.size() == 2 && parseInt(w[1], 1, 1'000'000, &a)) {
        simgame_pay_tickets(a);
        return "ok";
    }
    if (cmd == "win" && w.size() == 4 && w[2] == "after" && parseInt(w[1], 1, 1'000'000, &a)
        && parseInt(w[3], 0, 86'400'000, &b)) {
        simgame_queue_tickets(a, b);
        return "ok";
    }
    if (cmd == "coin-idle" && w.size() == 2 && parseInt(w[1], 0, 1, &a)) {
        simgame_set_coin_idle_level(a);
        return "ok";
    }
    if (cmd == "fail-setup" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        simgame_fail_setup(w[1] == "on");
        return "ok";
    }
    // The pin is range-checked while parsing and then compared with the two pulse inputs, so
    // "min-pulse 5 10" is refused.
    if (cmd == "min-pulse" && w.size() == 3 && parseInt(w[1], 0, kPins - 1, &a)
        && (a == SIMGAME_PIN_COIN || a == SIMGAME_PIN_NOTCH) && parseInt(w[2], 0, 60'000, &b)) {
        simgame_set_min_pulse_ms(a, b);
        return "ok";
    }
    if (cmd == "reset" && w.size() == 1) {
        simgame_reset();
        return "ok";
    }
    if (cmd == "help" && w.size() == 1)
        return "ok commands: status | win N [after MS] | coin-idle 0|1 | fail-setup on|off | "
               "min-pulse 4|17 MS | reset | help";
    // The echo is cut to 80 characters to keep the reply short.
    return "error bad command: " + std::string(line).substr(0, 80);
}

struct Client {
    int fd;
    // Bytes received after the last newline, kept until the rest of the line arrives.
    std::string pending;
};

// Limits the unfinished rest of a line, checked after the complete lines have been taken out.
constexpr size_t kMaxLine = 256;
constexpr size_t kMaxClients = 16;

void sendAll(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        // send may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into an error return, where SIGPIPE would by default end the whole process.
        // Errors and timeouts drop the rest of the text without telling the caller.
        const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

// Runs on the control thread until a byte arrives on stopRead.
void serveLoop(int listenFd, int stopRead)
{
    // The loop owns both descriptors it is given and closes them, together with its clients, when
    // it leaves.
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        // The order matters: entry 0 is the stop pipe, entry 1 the listener, and client i sits at
        // i + 2.
        fds.push_back({stopRead, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            bool keep = true;
            // Hang-ups and errors count as well as data. recv then returns 0 or -1 and the client
            // is dropped.
            if (fds[i + 2].revents) {
                char buf[512];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    keep = false;
                } else {
                    c.pending.append(buf, size_t(n));
                    size_t nl;
                    // One read may hold several commands or part of one. "status\nwi" answers
                    // status and keeps "wi" for the next read.
                    while (keep && (nl = c.pending.find('\n')) != std::string::npos) {
                        const std::string lineText = c.pending.substr(0, nl);
                        c.pending.erase(0, nl + 1);
                        sendAll(c.fd, answer(lineText.c_str()) + "\n");
                    }
                    if (c.pending.size() > kMaxLine) {
                        sendAll(c.fd, "error line too long\n");
                        keep = false;
                    }
                }
            }
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        clients = std::move(kept);
        // Accepted after the reads, so that fds and clients line up above.
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The connection is still accepted, so that the client gets a reason and does not
                // wait in the backlog.
                if (clients.size() >= kMaxClients) {
                    sendAll(fd, "error too many connections\n");
                    ::close(fd);
                } else {
                    // A client that stops reading must not hang the game's control.
                    timeval limit{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                    clients.push_back({fd, {}});
                }
            }
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
    ::close(listenFd);
    ::close(stopRead);
}

}  // namespace

// ---- The game's side of the reader's GPIO calls (GameCore.h) ----

namespace simgame {

int setup()
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    // Counted before the result is chosen, so failed attempts are included.
    ++g.setupCalls;
    return g.failSetup ? -1 : 0;
}

void setMode(int pin, int mode)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    if (validPin(pin))
        g.mode[pin] = mode;
}

void write(int pin, int value)
{
    // Taken before the lock, so that waiting for another thread does not show up in the time.
    const int64_t now = monotonicNs();
    Game& g = game();
    std::lock_guard lock(g.mutex);
    // Logging comes before the pin checks and keeps the raw value, so writes to the request line
    // or to unknown pins are recorded too.
    if (g.log.size() < SIMGAME_WRITE_LOG_MAX)
        g.log.push_back(simgame_write{now, pin, value});
    // The request line is driven by the game; a write to it changes nothing.
    if (!validPin(pin) || pin == SIMGAME_PIN_TICKET_REQUEST)
        return;
    const int level = value != 0 ? 1 : 0;
    g.level[pin] = level;
    if (pin == SIMGAME_PIN_COIN) {
        g.coin.onLevel(level, now);
        g.persistLocked();
    } else if (pin == SIMGAME_PIN_NOTCH) {
        // The level change and its payment are saved by one flip below. If the process dies before
        // that, the file still shows the notch active and unpaid, and the next process's return to
        // 0 pays it.
        if (g.notch.onLevel(level, now))
            g.onNotch(now);
        g.persistLocked();
    }
    g.advanceLocked(now);
}

int read(int pin)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    if (pin == SIMGAME_PIN_TICKET_REQUEST)
        return g.lineLocked(monotonicNs());
    return validPin(pin) ? g.level[pin] : 0;
}

}  // namespace simgame

// ---- Control interface ----

SIMGAME_EXPORT void simgame_reset(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    g.resetLocked();
}

SIMGAME_EXPORT int64_t simgame_now_ns(void) { return monotonicNs(); }

SIMGAME_EXPORT void simgame_set_coin_idle_level(int level)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    const int rest = level != 0 ? 1 : 0;
    const int64_t minWidth = g.coin.minWidthNs;
    const int pulses = g.coin.pulses;
    const int missed = g.coin.missed;
    // Only the rest level and the pulse in progress change; the minimum width and both counts are
    // carried over.
    g.coin = PulseInput{rest, false, 0, minWidth, pulses, missed};
    // The level moves with the rest level without going through onLevel, so no pulse is counted.
    g.level[SIMGAME_PIN_COIN] = rest;
}

SIMGAME_EXPORT int simgame_coin_idle_level(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.coin.restLevel;
}

SIMGAME_EXPORT int simgame_coin_pulses(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.coin.pulses;
}

SIMGAME_EXPORT int simgame_queue_tickets(int n, int gap_ms)
{
    if (n < 1 || gap_ms < 0)
        return -1;
    Game& g = game();
    std::lock_guard lock(g.mutex);
    // The gap is widened before it is multiplied, since anything above 2,147 ms would overflow 32
    // bits in nanoseconds.
    g.enqueueLocked(n, int64_t(gap_ms) * kNsPerMs, monotonicNs());
    return 0;
}

SIMGAME_EXPORT int simgame_pay_tickets(int n) { return simgame_queue_tickets(n, 0); }

SIMGAME_EXPORT int simgame_notches(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.notch.pulses;
}

SIMGAME_EXPORT int simgame_tickets_paid(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.ticketsPaid;
}

SIMGAME_EXPORT int simgame_tickets_pending(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.pending();
}

SIMGAME_EXPORT int simgame_bursts_paid(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.burstsPaid;
}

SIMGAME_EXPORT int simgame_ticket_line(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.lineLocked(monotonicNs());
}

SIMGAME_EXPORT size_t simgame_writes(struct simgame_write* out, size_t max)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    const size_t n = std::min(max, g.log.size());
    if (out && n)
        std::memcpy(out, g.log.data(), n * sizeof(simgame_write));
    // The total is returned even when fewer entries were copied. A caller can ask with max 0 first
    // and then pass a buffer of that size, though the log may have grown in between.
    return g.log.size();
}

SIMGAME_EXPORT int simgame_pin_level(int pin)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    if (pin == SIMGAME_PIN_TICKET_REQUEST)
        return g.lineLocked(monotonicNs());
    return validPin(pin) ? g.level[pin] : 0;
}

SIMGAME_EXPORT int simgame_pin_mode(int pin)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    // -1 stands both for a pin without a mode and for a number outside the table.
    return validPin(pin) ? g.mode[pin] : -1;
}

SIMGAME_EXPORT int simgame_setup_calls(void)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    return g.setupCalls;
}

SIMGAME_EXPORT void simgame_fail_setup(int on)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    g.failSetup = on != 0;
}

SIMGAME_EXPORT void simgame_set_min_pulse_ms(int pin, int ms)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    // A negative time counts as 0, and other pins are ignored. Since the width is tested when a
    // pulse ends, a new limit also applies to one already in progress.
    if (PulseInput* in = g.inputFor(pin))
        in->minWidthNs = int64_t(ms < 0 ? 0 : ms) * kNsPerMs;
}

SIMGAME_EXPORT int simgame_missed_pulses(int pin)
{
    Game& g = game();
    std::lock_guard lock(g.mutex);
    const PulseInput* in = g.inputFor(pin);
    return in ? in->missed : 0;
}

SIMGAME_EXPORT size_t simgame_command(const char* line, char* reply, size_t reply_size)
{
    // A null line is answered like an empty one, with an error text.
    const std::string text = answer(line ? line : "");
    // Without a buffer the result is the full length of the reply. With one, it is the number of
    // characters copied: "ok" into 2 bytes stores "o" and returns 1.
    if (!reply || reply_size == 0)
        return text.size();
    const size_t n = std::min(text.size(), reply_size - 1);
    std::memcpy(reply, text.data(), n);
    reply[n] = '\0';
    return n;
}

SIMGAME_EXPORT int simgame_serve(const char* path)
{
    Server& s = server();
    std::lock_guard lock(s.mutex);
    if (s.running) {
        errno = EBUSY;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the strcpy below relies on. A null
    // or empty path reports the same errno as one that is too long.
    if (!path || !*path || std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);

    // A socket left behind by a game that crashed is replaced; any other file is not.
    struct stat st{};
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
    // socket.
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink(path);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // bind creates the socket file. Its result is kept so that the cleanup below removes the file
    // only if this call made it.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int stopPipe[2] = {-1, -1};
    // Only the user who runs the game may drive it; nobody can connect before listen.
    if (bound != 0 || ::chmod(path, 0600) != 0 || ::listen(fd, 8) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
        // close and unlink can overwrite errno, and the caller needs the first failure.
        const int err = errno;
        ::close(fd);
        if (bound == 0)
            ::unlink(path);
        errno = err;
        return -1;
    }
    s.running = true;
    s.path = path;
    s.stopWrite = stopPipe[1];
    // From here the thread owns the listener and the read end of the pipe. The write end stays
    // with the server for stopping.
    s.thread = std::thread(serveLoop, fd, stopPipe[0]);
    return 0;
}

SIMGAME_EXPORT void simgame_stop_serving(void)
{
    Server& s = server();
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        // The value of the byte does not matter; its arrival wakes poll.
        const char byte = 'x';
        (void)!::write(s.stopWrite, &byte, 1);
        thread = std::move(s.thread);
        ::close(s.stopWrite);
        ::unlink(s.path.c_str());
        // A new simgame_serve may succeed from here on, even while the old thread is still
        // finishing with its own descriptors.
        s.running = false;
        s.stopWrite = -1;
        s.path.clear();
    }
    // Waits outside the lock until the loop has closed its connections. It must not run on the
    // control thread, which cannot join itself.
    thread.join();
}

namespace {

// The demo runs the reader in its own process and drives the game through this
// socket; the environment variable is the only way to ask for it there.
__attribute__((constructor)) void serveFromEnvironment()
{
    // This runs while the library loads. server() builds its object on first use, so it does not
    // depend on the order of static initialization.
    const char* path = std::getenv("PELLINDROW_SIMGAME_SOCKET");
    if (path && *path && simgame_serve(path) != 0)
        std::fprintf(stderr, "simgame: cannot serve on %s: %s\n", path, std::strerror(errno));
}

// Leaves no socket file behind. The control thread is left to the process's end.
__attribute__((destructor)) void removeSocketAtExit()
{
    Server& s = server();
    std::lock_guard lock(s.mutex);
    // After simgame_stop_serving running is false and the file is already gone, so there is
    // nothing to remove.
    if (s.running)
        ::unlink(s.path.c_str());
}

}  // namespace
