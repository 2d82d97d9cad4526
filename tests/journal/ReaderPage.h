#pragma once
// What a reader process of the journal's fault run tells the driver while it runs: a
// small file mapped shared by both, so it survives the reader's SIGKILL. The reader
// writes, the driver reads; each field on its own, with atomic access.

#include <QFile>
#include <QString>

#include <atomic>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pellindrow::test {

// Where the reader is, for the driver to aim its kills and to know when a card may be
// swiped. The first matching row wins, in this order.
enum class ReaderPhase : char {
    Starting = 'o',     // up to the end of the opening (and its ticket advance)
    Stopping = 't',     // a stop was asked for (SIGTERM)
    CoinTrain = 'c',    // a coin-up is on the line or waits for it
    Counting = 'n',     // the counting task runs (tickets counted off the notch)
    Collect = 's',      // the collect screen is up
    PayoutWaits = 'p',  // tickets counted, their payout to come
    Idle = 'i',
    // A kiosk reader's own (KioskFaultParts.h), before the rows above but Stopping.
    KioskOutOfOrder = 'x',  // the machine stopped answering or kept cleared points
    KioskHeld = 'h',        // a points row recorded and not yet cleared
    KioskTransfer = 'w',    // the transfer's please-wait: settle, disable, read, record
};

struct ReaderPage {
    char phase;
    char takesCards;  // the card field takes a read (1) or not (0)
    char pad[6];
    std::int64_t storeFaults;  // writes the store was made to fail
    std::int64_t swipes;       // card reads taken
    std::int64_t swipesLost;   // reads that came while the screen took none
    std::int64_t resetsAsked;  // "Reset Yellow Kiosk" messages a kiosk reader put up

    static ReaderPage* map(const QString& file)
    {
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        void* p = MAP_FAILED;
        if (::ftruncate(fd, sizeof(ReaderPage)) == 0)
            p = ::mmap(nullptr, sizeof(ReaderPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<ReaderPage*>(p);
    }

    ReaderPhase getPhase() { return static_cast<ReaderPhase>(std::atomic_ref<char>(phase).load()); }
    void setPhase(ReaderPhase p) { std::atomic_ref<char>(phase).store(static_cast<char>(p)); }
    bool getTakesCards() { return std::atomic_ref<char>(takesCards).load() != 0; }
    void setTakesCards(bool on) { std::atomic_ref<char>(takesCards).store(on ? 1 : 0); }
    static void add(std::int64_t& field, std::int64_t n = 1) { std::atomic_ref<std::int64_t>(field).fetch_add(n); }
    static std::int64_t get(std::int64_t& field) { return std::atomic_ref<std::int64_t>(field).load(); }
};

}  // namespace pellindrow::test
