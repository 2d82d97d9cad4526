// One exchange with the kiosk over a pseudo-terminal: Qt SerialPort on the reader's
// side, the simulated kiosk on the other, the request made through the link's owner
// thread as the session makes it. Prints the round trip of a Status exchange (write,
// the machine's reply, filing) as the caller sees it.
//
// Usage: bench_kiosk_round_trip [--exchanges N]

#include "Figures.h"
#include "SimKiosk.h"
#include "kiosk/KioskLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace pellindrow;

namespace {
// The bench reads round trips only; what the protocol reports outward is dropped.
class DroppingHost : public Elaut::Host {
public:
    void log(const QString&) override {}
    void offline(int) override {}
    void restartPollsLater(int) override {}
    QString loadJustCleared() override { return {}; }
    bool keepJustCleared(const QString&) override { return true; }
};
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int exchanges = 2000;
    if (argc == 3 && !std::strcmp(argv[1], "--exchanges"))
        exchanges = std::atoi(argv[2]);

    QTemporaryDir dir;
    sim::SimKiosk kiosk(dir.filePath("ttyKIOSK"));
    if (!kiosk.ok()) {
        std::fprintf(stderr, "cannot create the pseudo-terminal\n");
        return 1;
    }
    kiosk.machine().win(1234);
    DroppingHost host;
    KioskLink link(makeSerialElautLine(kiosk.devicePath()), host);
    link.call([](Elaut& e) { return e.Enable(); });  // opens the port

    std::vector<double> ms;
    ms.reserve(exchanges);
    int failed = 0;
    QElapsedTimer t;
    for (int i = 0; i < exchanges; ++i) {
        t.start();
        const QByteArray reply = link.call([](Elaut& e) { return e.Status(); });
        ms.push_back(t.nsecsElapsed() / 1e6);
        failed += reply.isEmpty();
    }
    const auto f = bench::figures(ms);
    std::printf("kiosk Status round trip over a pty, %d exchanges (%d without reply)\n", exchanges, failed);
    std::printf("  min %.3f ms  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", f.min, f.p50, f.p99, f.max);
    std::printf("  machine: %d requests, %d bad frames\n", kiosk.machine().counters().requests,
                kiosk.machine().counters().badFrames);
    return failed == 0 ? 0 : 1;
}
