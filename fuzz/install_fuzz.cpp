// The installer script's quoting: the script is built from fuzzed values (program
// path, new program name and folder, script folder, marker file, logger, the program's
// arguments), and bash itself reads the part that sets the variables. Every variable
// must hold exactly the value that went in, byte for byte.
//
// bash runs restricted (-r), with no PATH and in an empty folder, so even a value that
// broke out of its quotes could run nothing but builtins and could not write files.

#include "update/Install.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

using namespace pellindrow::Updater;

namespace {

[[noreturn]] void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "install_fuzz: %s: %s\n", what, detail.toUtf8().constData());
    std::abort();
}

// What bash printed for `script`, or the exit status when it failed.
bool runBash(const QByteArray& script, const QString& folder, QByteArray* out)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const std::string cd = folder.toStdString();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    std::string text(script.constData(), static_cast<std::size_t>(script.size()));
    std::vector<char*> argv = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("--noprofile"),
                               const_cast<char*>("-r"), const_cast<char*>("-c"), text.data(), nullptr};
    std::string pathVar = "PATH=" + cd + "/no-programs";
    std::string pwdVar = "HOME=" + cd;
    std::vector<char*> env = {pathVar.data(), pwdVar.data(), const_cast<char*>("LC_ALL=C"), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0)
        std::abort();
    out->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)  // libFuzzer's own timer signal
            continue;
        if (got <= 0)
            break;
        out->append(buffer, got);
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static QTemporaryDir folder;
    FuzzedDataProvider in(data, size);
    auto text = [&in] {
        const std::string bytes = in.ConsumeRandomLengthString(64);
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    ScriptValues v;
    v.appExecutable = QStringLiteral("/") + text();
    v.newExecutableName = text();
    // Under a folder that does not exist, so the script lists no other items.
    v.newAppFolder = folder.path() + QStringLiteral("/none/") + text();
    v.scriptFolder = text();
    v.markerFile = text();
    v.logger = text();
    const int argumentCount = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < argumentCount; ++i)
        v.appArguments.append(text());

    const QFileInfo app(v.appExecutable);
    const QStringList expected = {app.fileName(),
                                  withoutTrailingSlashes(app.absolutePath()),
                                  v.newExecutableName,
                                  withoutTrailingSlashes(v.newAppFolder),
                                  withoutTrailingSlashes(v.scriptFolder),
                                  withoutTrailingSlashes(v.markerFile),
                                  v.logger,
                                  QStringLiteral("-1"),
                                  QString::number(v.appArguments.size())};
    // A program path or argument cannot hold a NUL byte, and a shell variable cannot either.
    for (const QString& value : expected + v.appArguments)
        if (value.contains(QChar(0)))
            return 0;

    const QString script = BuildInstallerScript(v);
    const qsizetype end = script.indexOf(QLatin1String("\nreadonly true=1\n"));
    if (end < 0)
        fail("the script lost its variable section", script);
    const QString check = script.left(end + 1) +
                          QStringLiteral("printf '%s\\0' \"$APP_NAME\" \"$APP_PARENT\" \"$NEW_APP_NAME\" "
                                         "\"$NEW_APP_PARENT\" \"$TEMP_FOLDER_PATH\" \"$PID_FILE\" \"$LOGGER\" "
                                         "\"$NEW_APP_OTHER_UB\" \"${#APP_ARGS[@]}\" \"${APP_ARGS[@]}\"\n");
    QByteArray out;
    if (!runBash(check.toUtf8(), folder.path(), &out))
        fail("bash could not read the variable section", script.left(end));
    QByteArray want;
    for (const QString& value : expected + v.appArguments)
        want += value.toUtf8() + '\0';
    if (out != want)
        fail("a value changed on its way through bash", script.left(end) + QStringLiteral("\n-- got: ") +
                                                             QString::fromUtf8(out.toHex(' ')));
    return 0;
}
