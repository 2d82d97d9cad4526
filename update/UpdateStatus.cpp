#include "update/UpdateStatus.h"

#include "update/Install.h"

#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace pellindrow::Updater {

namespace {

QString& statusText()
{
    static QString text;
    return text;
}

QStringList& pendingLines()
{
    static QStringList lines;
    return lines;
}

void say(const QString& line)
{
    std::fprintf(stderr, "pellindrow: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    pendingLines().append(line);
}

}  // namespace

void BeforeStart(int& argc, char** argv)
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        bool restored = false;
        const QString line = RestoreInterruptedUpdate(QString::fromStdString(exe.string()), &restored);
        if (!line.isEmpty())
            say(line);
        // The files on disk are the old program again; run that one, once.
        if (restored && !std::getenv("PELLINDROW_RESTORED")) {
            setenv("PELLINDROW_RESTORED", "1", 1);
            execv(exe.c_str(), argv);
            say(QStringLiteral("update: the restored program could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    unsetenv("PELLINDROW_RESTORED");

    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--update-success") == 0 && i + 1 < argc) {
            statusText() = QStringLiteral("updated from %1").arg(QString::fromLocal8Bit(argv[++i]));
            say(QStringLiteral("update: ") + statusText());
        } else if (std::strncmp(a, "--update-success=", 17) == 0) {
            statusText() = QStringLiteral("updated from %1").arg(QString::fromLocal8Bit(a + 17));
            say(QStringLiteral("update: ") + statusText());
        } else if (std::strcmp(a, "--update-fail") == 0) {
            statusText() = QStringLiteral("update failed, old version restored");
            say(QStringLiteral("update: ") + statusText());
        } else {
            argv[out++] = argv[i];
        }
    }
    argv[out] = nullptr;
    argc = out;
}

void ReportStartup(const std::function<void(const QString&)>& debugMsg)
{
    for (const QString& line : pendingLines())
        debugMsg(line);
    pendingLines().clear();
}

QString StartupStatusText()
{
    return statusText();
}

}  // namespace pellindrow::Updater
