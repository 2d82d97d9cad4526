#pragma once
// Harmless stand-ins for the system commands the reader runs (sudo, dhcpcd, reboot,
// ifconfig, ping, pkill, rm, ...), put first on the PATH for the life of the object.
// Each records its command line in a log that tests read back.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace pellindrow::test {

class StandInCommands {
public:
    StandInCommands();
    ~StandInCommands();

    // Each line: the command name and its arguments, e.g. "sudo dhcpcd -k".
    QStringList calls() const;
    void clear();
    QString dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray oldPath_;
};

}  // namespace pellindrow::test
