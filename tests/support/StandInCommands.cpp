/*
 * Writes small shell scripts into a temporary folder and puts that folder first on the PATH, so a
 * command run by bare name finds the script instead of the system's program. The scripts append to
 * one log file, which calls() reads and clear() removes. The PATH belongs to the whole process, so
 * the change reaches every child started meanwhile.
 */
#include "tests/support/StandInCommands.h"

#include <QFile>

namespace pellindrow::test {

namespace {

void writeScript(const QString& path, const QByteArray& body)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                     QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                     QFileDevice::ExeOther);
}

}  // namespace

StandInCommands::StandInCommands()
{
    const QByteArray log = QFile::encodeName(dir_.filePath(QStringLiteral("calls.log")));
    // The shell expands $0 and $* when the script runs, while the log's full path is fixed here,
    // so the caller's working folder doesn't matter. "sudo dhcpcd -k" leaves two lines: "sudo
    // dhcpcd -k" and "dhcpcd -k".
    const QByteArray record = "echo \"$(basename \"$0\") $*\" >> '" + log + "'\n";
    // sudo records itself and runs the rest, which finds the other stand-ins first.
    writeScript(dir_.filePath(QStringLiteral("sudo")), record + "exec \"$@\"\n");
    for (const char* name : {"dhcpcd", "reboot", "pkill", "rm", "logger", "nohup"})
        writeScript(dir_.filePath(QString::fromLatin1(name)), record);
    writeScript(dir_.filePath(QStringLiteral("ifconfig")),
                record + "echo 'eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500 (stand-in)'\n");
    writeScript(dir_.filePath(QStringLiteral("ping")),
                record + "echo \"PING $3 (stand-in): 3 packets transmitted, 0 received\"\n");
    oldPath_ = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir_.path()) + ":" + oldPath_);
}

StandInCommands::~StandInCommands()
{
    qputenv("PATH", oldPath_);
}

QStringList StandInCommands::calls() const
{
    QFile f(dir_.filePath(QStringLiteral("calls.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void StandInCommands::clear()
{
    QFile::remove(dir_.filePath(QStringLiteral("calls.log")));
}

}  // namespace pellindrow::test
