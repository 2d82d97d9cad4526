/*
 * Runs a KioskMachine behind a pseudo-terminal. openPty() makes the pair and links the path to its
 * slave; a thread then reads requests from the master, hands them to the machine and writes back
 * what it returns. The thread works on its own copies of the descriptors, so it must be stopped
 * before the pty is closed; the destructor, vanish() and comeBack() keep that order.
 */
#include "SimKiosk.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellindrow::sim {

SimKiosk::SimKiosk(QString devicePath) : path_(std::move(devicePath))
{
    if (openPty())
        startThread();
}

SimKiosk::~SimKiosk()
{
    stopThread();
    closePty();
}

bool SimKiosk::openPty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return false;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        closePty();
        return false;
    }
    const char* slaveName = ptsname(master_);
    // On Linux the master reports a hangup and its reads fail once the last slave descriptor
    // closes. Holding one here prevents that between the reader's sessions and lets lineSettings()
    // read the terminal.
    slaveKeep_ = slaveName ? ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slaveKeep_ < 0) {
        closePty();
        return false;
    }
    // Raw, so the line echoes nothing back and passes every byte as it is. The other
    // settings are deliberately not the machine's (9600 7E2 with flow control): a
    // reader that leaves them alone shows in lineSettings().
    termios t{};
    tcgetattr(slaveKeep_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_iflag |= IXON | IXOFF;
    tcsetattr(slaveKeep_, TCSANOW, &t);
    // QFile::link() does not overwrite, so an old link must go first.
    QFile::remove(path_);
    if (!QFile::link(QString::fromLocal8Bit(slaveName), path_)) {
        closePty();
        return false;
    }
    return true;
}

void SimKiosk::closePty()
{
    if (master_ >= 0) {
        QFile::remove(path_);
        ::close(master_);
    }
    if (slaveKeep_ >= 0)
        ::close(slaveKeep_);
    master_ = slaveKeep_ = -1;
}

void SimKiosk::startThread()
{
    if (pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { serve(); });
}

void SimKiosk::stopThread()
{
    if (!thread_.joinable())
        return;
    // serve() polls without a timeout, so a byte in the pipe is what ends it; the value is not
    // looked at. The pipe is closed only after the join because the thread polls it until then.
    const char c = 'x';
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

// Simulator thread: answers each burst of request bytes as it arrives.
void SimKiosk::serve()
{
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    char buf[512];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        const QByteArray reply = machine_.receive(QByteArray(buf, static_cast<int>(n)));
        // write() may take only part of the reply, hence the loop. An empty reply, as from a
        // silent machine, writes nothing.
        for (qsizetype done = 0; done < reply.size();) {
            const ssize_t w = ::write(master_, reply.constData() + done, reply.size() - done);
            if (w <= 0)
                break;
            done += w;
        }
    }
}

SimKiosk::LineSettings SimKiosk::lineSettings() const
{
    LineSettings l;
    termios t{};
    // With the pty gone the result keeps its zeros. An unlisted speed gives a baud of -1.
    if (slaveKeep_ < 0 || tcgetattr(slaveKeep_, &t) != 0)
        return l;
    const speed_t speed = cfgetospeed(&t);
    l.baud = speed == B19200 ? 19200 : speed == B9600 ? 9600 : speed == B115200 ? 115200 : -1;
    switch (t.c_cflag & CSIZE) {
    case CS5: l.dataBits = 5; break;
    case CS6: l.dataBits = 6; break;
    case CS7: l.dataBits = 7; break;
    default: l.dataBits = 8; break;
    }
    l.parity = t.c_cflag & PARENB;
    l.twoStopBits = t.c_cflag & CSTOPB;
    l.hardwareFlow = t.c_cflag & CRTSCTS;
    l.softwareFlow = t.c_iflag & (IXON | IXOFF);
    return l;
}

void SimKiosk::vanish()
{
    stopThread();
    closePty();
    machine_.setBehaviour(KioskBehaviour::Vanished);
}

// Only the line is rebuilt: points, counters and the enabled flag carry over.
void SimKiosk::comeBack()
{
    stopThread();
    closePty();
    machine_.setBehaviour(KioskBehaviour::Normal);
    if (openPty())
        startThread();
}

void SimKiosk::setBehaviour(KioskBehaviour b)
{
    // Leaving Vanished needs a new pty first, and since comeBack() sets Normal, the wanted
    // behaviour is set after it.
    if (b == KioskBehaviour::Vanished)
        vanish();
    else if (machine_.behaviour() == KioskBehaviour::Vanished)
        comeBack(), machine_.setBehaviour(b);
    else
        machine_.setBehaviour(b);
}

}  // namespace pellindrow::sim
