// simkiosk: a simulated Elaut kiosk on a pseudo-terminal, for the demo and for manual
// runs of the reader. Commands come from a Unix socket (--control PATH) or, without
// one, from standard input; one reply line each, beginning with "ok" or "error".
//
//   simkiosk --device /tmp/ttyKIOSK [--control /tmp/pellindrow-kiosk.sock]
//
//   status                    ok points=P enabled=0|1 behaviour=NAME requests=R bad_frames=B
//                                clears_done=C transfers=T
//   win N                     the player wins N points (1..1000000)
//   mode NAME                 normal, silent, garbage, wrong-letter, two-in-one-burst,
//                             clear-refused, keeps-points-after-clear, vanished
//   operator-reset            the machine's points go to 0 (what "Reset Yellow Kiosk" asks for)
//   reset                     a fresh machine
//   help

#include "SimKiosk.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace pellindrow::sim;

namespace {

volatile sig_atomic_t stopRequested = 0;

// Carries out one command line and returns the reply without its line end, which the caller adds.
// A known command with the wrong number of words, such as a bare win, falls through to "unknown
// command"; help alone accepts extra words.
std::string handle(SimKiosk& sim, const std::string& line)
{
    const QStringList words = QString::fromStdString(line).simplified().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return "error empty command";
    const QString cmd = words[0];
    KioskMachine& m = sim.machine();
    if (cmd == "status" && words.size() == 1) {
        const auto c = m.counters();
        return "ok points=" + std::to_string(m.points()) + " enabled=" + (m.enabled() ? "1" : "0")
            + " behaviour=" + behaviourName(m.behaviour()) + " requests=" + std::to_string(c.requests)
            + " bad_frames=" + std::to_string(c.badFrames) + " clears_done=" + std::to_string(c.clearsDone)
            + " transfers=" + std::to_string(c.transfers);
    }
    if (cmd == "win" && words.size() == 2) {
        bool ok = false;
        const int n = words[1].toInt(&ok);
        if (!ok || n < 1 || n > 1000000)
            return "error win takes 1 to 1000000 points";
        m.win(n);
        return "ok";
    }
    if (cmd == "mode" && words.size() == 2) {
        const auto b = behaviourFromName(words[1]);
        if (!b)
            return "error unknown mode";
        // Goes through SimKiosk and not the machine, because vanished must also take down the pty
        // and leaving it must build a new one.
        sim.setBehaviour(*b);
        return "ok";
    }
    if (cmd == "operator-reset" && words.size() == 1) {
        m.operatorReset();
        return "ok";
    }
    if (cmd == "reset" && words.size() == 1) {
        // This test must come before m.reset(), which sets the behaviour to Normal: afterwards
        // nothing would show that the pty needs rebuilding.
        if (m.behaviour() == KioskBehaviour::Vanished)
            sim.comeBack();
        m.reset();
        return "ok";
    }
    if (cmd == "help")
        return "ok commands: status, win N, mode NAME, operator-reset, reset, help";
    return "error unknown command";
}

int listenOn(const std::string& path)
{
    struct stat st{};
    // bind() fails if the path exists, so a socket left there is removed first. Another kind of
    // file is left alone, and lstat() keeps a symbolic link from being taken for the socket it
    // points to.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "simkiosk: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // A mask of 0177 takes 0777 down to 0600, so the socket is for its owner alone. The mask
    // belongs to the whole process and is put back right after bind().
    const mode_t old = umask(0177);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string device, control;
    // Options are read in pairs. An unknown pair is skipped and a last word without a value is not
    // looked at, so a lone --device ends in the usage text.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--device"))
            device = argv[i + 1];
        else if (!std::strcmp(argv[i], "--control"))
            control = argv[i + 1];
    }
    if (device.empty()) {
        std::fprintf(stderr, "usage: simkiosk --device PATH [--control SOCKET]\n");
        return 2;
    }
    signal(SIGINT, [](int) { stopRequested = 1; });
    signal(SIGTERM, [](int) { stopRequested = 1; });
    // Without this, replying to a client that has already gone would kill the process.
    signal(SIGPIPE, SIG_IGN);

    SimKiosk sim(QString::fromStdString(device));
    if (!sim.ok()) {
        std::fprintf(stderr, "simkiosk: cannot create the pseudo-terminal at %s\n", device.c_str());
        return 1;
    }
    const int listener = control.empty() ? -1 : listenOn(control);
    if (!control.empty() && listener < 0) {
        std::fprintf(stderr, "simkiosk: cannot serve %s\n", control.c_str());
        return 1;
    }
    // Printed once the pty and any control socket exist. Stdout is buffered in blocks when it is a
    // pipe, so the flush lets a waiting script see the line at once.
    std::printf("ready %s\n", device.c_str());
    std::fflush(stdout);

    std::map<int, std::string> clients;  // fd -> bytes without a line end yet
    const int input = listener >= 0 ? listener : STDIN_FILENO;
    while (!stopRequested) {
        std::vector<pollfd> fds{{input, POLLIN, 0}};
        for (const auto& [fd, _] : clients)
            fds.push_back({fd, POLLIN, 0});
        // A signal makes poll() fail with EINTR, and the continue leads back to the stopRequested
        // test.
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // The loop walks the list made for this pass, so clients can be added or erased meanwhile;
        // a new one is first polled on the next pass.
        for (const pollfd& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == listener) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && clients.size() < 16)
                    clients[c];
                else if (c >= 0)
                    close(c);
                continue;
            }
            const bool fromStdin = p.fd == STDIN_FILENO && listener < 0;
            char buf[256];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                if (fromStdin)
                    stopRequested = 1;
                else {
                    close(p.fd);
                    clients.erase(p.fd);
                }
                continue;
            }
            // Standard input keeps its unfinished line under key -1. That key gets into the poll
            // list too, where poll() ignores negative descriptors.
            std::string& pending = fromStdin ? clients[-1] : clients[p.fd];
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read can hold several lines or part of one: "win 5", a line end and "sta" runs
            // the win and keeps "sta" for the next read.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::string reply = handle(sim, line) + "\n";
                const int out = fromStdin ? STDOUT_FILENO : p.fd;
                (void)!write(out, reply.data(), reply.size());
            }
            // Whole lines are gone by now, so this drops a client whose unfinished line passes 256
            // bytes. pending refers into the map and must not be used after the erase.
            if (pending.size() > 256 && !fromStdin) {
                close(p.fd);
                clients.erase(p.fd);
            }
        }
    }
    if (listener >= 0)
        unlink(control.c_str());
    return 0;
}
