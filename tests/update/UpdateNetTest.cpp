// The update check and the download against a real nginx on loopback: a document
// signed with the `openssl` command, redirect chains, basic authentication, missing
// and failing pages, and archives checked before they are unpacked.

#include "base/Clock.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/ServingThread.h"
#include "tests/update/Nginx.h"
#include "tests/update/OpensslTool.h"
#include "update/UpdateChecker.h"
#include "update/UpdateFlow.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>

using namespace pellindrow;
using namespace pellindrow::Updater;
using pellindrow::test::Nginx;

namespace {

struct FakeHost : UpdateHost {
    QStringList logs;
    QStringList asked;
    std::deque<bool> answers;          // AskTryAgain answers, then "Later"
    std::function<void()> onAsk;
    std::vector<std::vector<UpdateInformation>> windows;
    bool windowOpen = false;

    void Log(const QString& line) override { logs << line; }
    bool AskTryAgain(const QString& message) override
    {
        asked << message;
        if (onAsk)
            onAsk();
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    bool UpdateWindowIsOpen() override { return windowOpen; }
    void OpenUpdateWindow(std::shared_ptr<UpdateChecker>, std::vector<UpdateInformation> releases) override
    {
        windows.push_back(std::move(releases));
    }
};

QByteArray zipOf(const QString& dir, const QStringList& files)
{
    // Files "name=content" zipped with the zip command from a scratch folder.
    QTemporaryDir scratch;
    for (const QString& f : files) {
        const qsizetype eq = f.indexOf(QLatin1Char('='));
        const QStringList p = {f.left(eq), f.mid(eq + 1)};
        QDir().mkpath(QFileInfo(scratch.filePath(p[0])).absolutePath());
        QFile out(scratch.filePath(p[0]));
        out.open(QIODevice::WriteOnly);
        // "=@" + base64: binary content.
        const QString content = p.value(1);
        out.write(content.startsWith(QLatin1Char('@')) ? QByteArray::fromBase64(content.mid(1).toLatin1()) : content.toUtf8());
    }
    const QString zip = QDir(dir).filePath(QStringLiteral("made.zip"));
    QFile::remove(zip);
    QProcess p;
    p.setWorkingDirectory(scratch.path());
    p.start(QStringLiteral("zip"), QStringList{QStringLiteral("-qry"), zip} << QDir(scratch.path()).entryList(
                                                                             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    p.waitForFinished(30000);
    QFile in(zip);
    in.open(QIODevice::ReadOnly);
    return in.readAll();
}

QString md5(const QByteArray& b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
}

QJsonObject releaseJson(const QString& version, const QString& url, const QString& hash, const QString& minimum = {})
{
    return {{QStringLiteral("AppName"), QStringLiteral("Pellindrow")},
            {QStringLiteral("Version"), version},
            {QStringLiteral("MinimumRequiredVersion"), minimum},
            {QStringLiteral("LinuxBinary"),
             QJsonObject{{QStringLiteral("URL"), url}, {QStringLiteral("Hash"), hash},
                         {QStringLiteral("ExecutableName"), QStringLiteral("pellindrow")}}}};
}

struct NetFixture : testing::Test {
    static void SetUpTestSuite()
    {
        keys = new QTemporaryDir;
        key = pellindrow::test::makeKey(keys->path(), 2048, 3);
        publicHex = pellindrow::test::publicKeyHex(key);
    }
    static void TearDownTestSuite() { delete keys; }

    void SetUp() override { ASSERT_TRUE(nginx.started()) << nginx.error().toStdString(); }

    void serveDocument(const QString& path, const QByteArray& data)
    {
        nginx.put(path, pellindrow::test::signedDocument(key, data));
    }

    std::shared_ptr<UpdateChecker> checker(const QString& url)
    {
        auto c = std::make_shared<UpdateChecker>(host, prefs.path(), QStringLiteral("Update_Preferences"));
        c->ServerPublicRSAKey = publicHex;
        c->UpdateURL = url;
        c->ProgramFolder = program.path();
        return c;
    }

    static inline QTemporaryDir* keys = nullptr;
    static inline QString key, publicHex;
    Nginx nginx;
    FakeHost host;
    QTemporaryDir prefs, program;
};

QByteArray oneRelease(const QString& version, const QString& minimum = {})
{
    return QJsonDocument(QJsonArray{releaseJson(version, QStringLiteral("http://x/a.zip"), QStringLiteral("00"), minimum)})
        .toJson();
}

}  // namespace

TEST_F(NetFixture, checkOutcomes)
{
    const QByteArray good = oneRelease(QStringLiteral("9.0.1"));
    QByteArray signedGood = pellindrow::test::signedDocument(key, good);
    QByteArray lowerMarker = signedGood;
    lowerMarker.replace(0, 4, "pupd");
    QByteArray changed = signedGood;
    changed[changed.indexOf('\n') + 5] = '{';
    const struct {
        const char* name;
        QByteArray served;  // empty: nothing at that path
        int result;
        QString asked;      // the error shown, empty for none
        int windows;
    } cases[] = {
        {"signed document", signedGood, ResultUpdate, {}, 1},
        {"lower-case marker", lowerMarker, ResultError, UpdateLocale::kErrorIncorrectPacketMarker, 0},
        {"byte changed after the line break", changed, ResultError, UpdateLocale::kErrorIncorrectPacketSignature, 0},
        {"no signature line", good, ResultError, UpdateLocale::kErrorIncorrectPacketMarker, 0},
        {"missing document", {}, ResultNoUpdate, {}, 0},
        {"no releases newer", pellindrow::test::signedDocument(key, oneRelease(AppVersionString())), ResultNoUpdate, {}, 0},
        {"a document over 1 MB", pellindrow::test::signedDocument(key, good + QByteArray(1024 * 1024, ' ')), ResultError,
         UpdateLocale::kErrorNoUpdateData, 0},
        {"unreadable data", pellindrow::test::signedDocument(key, "[{"), ResultError,
         UpdateLocale::kErrorBadUpdateData + QStringLiteral(" - "), 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = FakeHost{};
        const QString path = QStringLiteral("case%1/UpdateInformation.html").arg(n++);
        if (!c.served.isEmpty())
            nginx.put(path, c.served);
        auto check = checker(nginx.base() + QLatin1Char('/') + path);
        check->Execute();
        EXPECT_EQ(check->Result(), c.result);
        if (c.asked.isEmpty()) {
            EXPECT_TRUE(host.asked.isEmpty()) << host.asked.join('|').toStdString();
        } else {
            EXPECT_TRUE(host.asked.size() == 1 && host.asked[0].startsWith(c.asked)) << host.asked.join('|').toStdString();
        }
        EXPECT_EQ(int(host.windows.size()), c.windows);
    }
}

TEST_F(NetFixture, emptyAnswersAskToTryAgainAndARetryCanSucceed)
{
    // 500 with an empty body, then nothing listening at all.
    for (const QString& url : {nginx.base() + QStringLiteral("/empty500"), QStringLiteral("http://127.0.0.1:1/x")}) {
        SCOPED_TRACE(url.toStdString());
        host = FakeHost{};
        auto check = checker(url);
        check->Execute();
        EXPECT_EQ(check->Result(), ResultError);
        EXPECT_EQ(host.asked, QStringList{UpdateLocale::kErrorNoUpdateData});
    }
    // The operator presses "Try Again" once; meanwhile the publisher fixes the document.
    host = FakeHost{};
    nginx.put(QStringLiteral("retry.html"), "pupd broken\n[]");
    host.answers = {true};
    host.onAsk = [this] { serveDocument(QStringLiteral("retry.html"), oneRelease(QStringLiteral("9.1"))); };
    auto check = checker(nginx.base() + QStringLiteral("/retry.html"));
    check->Execute();
    EXPECT_EQ(check->Result(), ResultUpdate);
    EXPECT_EQ(host.asked.size(), 1);
    // Without the error-dialog bit nothing is asked.
    host = FakeHost{};
    check = checker(nginx.base() + QStringLiteral("/empty500"));
    check->AllowedInteraction = 0;
    check->Execute();
    EXPECT_EQ(check->Result(), ResultError);
    EXPECT_TRUE(host.asked.isEmpty());
}

TEST_F(NetFixture, skippedVersionStaysHiddenAtTheNextCheckUnlessRequired)
{
    serveDocument(QStringLiteral("u.html"), oneRelease(QStringLiteral("9.0.1")));
    {
        auto check = checker(nginx.base() + QStringLiteral("/u.html"));
        check->IgnoreVersion(QStringLiteral("9.0.1"));
    }  // released: the preferences are saved
    auto check = checker(nginx.base() + QStringLiteral("/u.html"));
    EXPECT_EQ(check->IgnoreVersionsPref, QStringList{QStringLiteral("9.0.1")});
    check->Execute();
    EXPECT_EQ(check->Result(), ResultOnlyIgnored);
    EXPECT_TRUE(host.windows.empty());

    serveDocument(QStringLiteral("u.html"), oneRelease(QStringLiteral("9.0.1"), QStringLiteral("9.0.1")));
    check->Execute();
    EXPECT_EQ(check->Result(), ResultRequiredUpdate);
    EXPECT_EQ(host.windows.size(), 1u);
}

TEST_F(NetFixture, missingToolsAndWindowAlreadyOpen)
{
    serveDocument(QStringLiteral("u.html"), oneRelease(QStringLiteral("9.0.1")));
    auto check = checker(nginx.base() + QStringLiteral("/u.html"));
    host.windowOpen = true;
    check->Execute();
    EXPECT_EQ(check->Result(), ResultWindowAlreadyOpen);
    host.windowOpen = false;
    check->Tools.logger = QStringLiteral("/nonexistent/logger");
    check->Execute();
    EXPECT_EQ(check->Result(), ResultPlatformUnsupported);
    check->Tools = InstallTools{};
    check->UpdateURL = QStringLiteral("  ");
    EXPECT_THROW(check->Execute(), UpdaterException);
}

TEST_F(NetFixture, redirectChainsAreFollowedAtMostFiveSteps)
{
    nginx.put(QStringLiteral("file.txt"), "x");
    const struct {
        int hops;
        QString endsAt;
    } cases[] = {
        {0, QStringLiteral("/file.txt")},        {1, QStringLiteral("/file.txt")},
        {5, QStringLiteral("/file.txt")},        {6, QStringLiteral("/chain1/file.txt")},
        {8, QStringLiteral("/chain3/file.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hops);
        HTTPSSocket socket;
        const QString start = c.hops ? nginx.base() + QStringLiteral("/chain%1/file.txt").arg(c.hops)
                                     : nginx.base() + QStringLiteral("/file.txt");
        EXPECT_EQ(socket.GetRedirectAddress(start, 5, 5), nginx.base() + c.endsAt);
    }
    EXPECT_EQ(HTTPSSocket().GetRedirectAddress(QStringLiteral("  "), 5, 5), QString());

    // The check itself follows them when asked to.
    serveDocument(QStringLiteral("u.html"), oneRelease(QStringLiteral("9.0.1")));
    auto check = checker(nginx.base() + QStringLiteral("/chain4/u.html"));
    check->AllowRedirection = true;
    check->Execute();
    EXPECT_EQ(check->Result(), ResultUpdate);
}

TEST_F(NetFixture, credentialsAreSentOnlyWhenAskedAndNeverLogged)
{
    serveDocument(QStringLiteral("private/u.html"), oneRelease(QStringLiteral("9.0.1")));
    const QString withCredentials = QStringLiteral("http://updater:s3cret%20pass@127.0.0.1:%1/private/u.html").arg(nginx.port());
    HTTPSSocket socket;
    EXPECT_EQ(socket.SetSecure(withCredentials), nginx.base() + QStringLiteral("/private/u.html"));
    EXPECT_EQ(socket.Username, QStringLiteral("updater"));
    EXPECT_EQ(socket.Password, QStringLiteral("s3cret pass"));
    EXPECT_EQ(Redacted(withCredentials), nginx.base() + QStringLiteral("/private/u.html"));
    EXPECT_EQ(socket.SetSecure(QStringLiteral("https://h/x")), QStringLiteral("https://h/x"));
    EXPECT_TRUE(socket.Username.isEmpty());

    auto check = checker(withCredentials);
    check->Execute();
    EXPECT_EQ(check->Result(), ResultUpdate);
    // nginx writes its log line just after the answer has gone out.
    (void)QTest::qWaitFor([&] { return nginx.requests().size() >= 2; }, 5000);
    const QStringList log = nginx.requests();
    ASSERT_GE(log.size(), 2) << log.join('\n').toStdString();
    EXPECT_EQ(log[0], QStringLiteral("GET /private/u.html 401 -"));  // first without them
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("GET /private/u.html 200 Basic "))) << log[1].toStdString();

    // A wrong password: the error reaches the operator, the password reaches no log line.
    host = FakeHost{};
    check = checker(QStringLiteral("http://updater:wrong-pw@127.0.0.1:1/private/u.html"));
    check->Execute();
    EXPECT_EQ(check->Result(), ResultError);
    for (const QString& line : host.logs + host.asked)
        EXPECT_FALSE(line.contains(QStringLiteral("wrong-pw"))) << line.toStdString();
    EXPECT_FALSE(host.logs.isEmpty());
}

// ---------------------------------------------------------------- download and unpack

namespace {

struct FlowRun {
    std::shared_ptr<UpdateInitiater> initiater;
    QString failed;
    QStringList messages, logs;
    int progressEvents = 0;
    QString downloadFolder;
    bool unpacked = false;
    bool leftoversAtFailure = false;
};

FlowRun runFlow(const BinaryInformation& build, const InstallTools& tools)
{
    FlowRun run;
    UpdateFlow flow(tools);
    QEventLoop loop;
    QObject::connect(&flow, &UpdateFlow::Progress, [&](int max, int) { run.progressEvents += max > 0; });
    QObject::connect(&flow, &UpdateFlow::Message, [&](const QString& m) { run.messages << m; });
    QObject::connect(&flow, &UpdateFlow::Log, [&](const QString& m) { run.logs << m; });
    QObject::connect(&flow, &UpdateFlow::Failed, [&](const QString& m) {
        run.failed = m;
        // A failure removes what it made at once, not when the window closes.
        run.leftoversAtFailure = !QDir(tools.workFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
        loop.quit();
    });
    QObject::connect(&flow, &UpdateFlow::ReadyToInstall, [&](std::shared_ptr<UpdateInitiater> i) {
        run.initiater = i;
        loop.quit();
    });
    UpdateInformation release;
    release.Version = QStringLiteral("9.1");
    flow.Start(release, build);
    run.downloadFolder = QFileInfo(flow.DownloadFile()).absolutePath();
    if (run.failed.isEmpty() && !run.initiater)
        loop.exec();
    run.unpacked = QFileInfo::exists(run.downloadFolder + QStringLiteral("/decompressed"));
    if (run.initiater) {
        EXPECT_TRUE(QFileInfo::exists(run.initiater->ReplacementAppFolder + QStringLiteral("/pellindrow")));
    }
    flow.Cancel();
    flow.DeleteLeftovers();
    return run;
}

}  // namespace

TEST_F(NetFixture, downloadsChecksAndUnpacks)
{
    QTemporaryDir scratch, work;
    QFile self(QStringLiteral("/bin/true"));
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    QByteArray elf = self.readAll() + QByteArray(300000, 'n');
    QByteArray otherMachine = elf;
    otherMachine[18] = char(otherMachine[18] ^ 0x40);
    auto zipWith = [&](const QByteArray& exe, const QString& name = QStringLiteral("pellindrow")) {
        return zipOf(scratch.path(), {QStringLiteral("Pellindrow/") + name + QStringLiteral("=@") +
                                          QString::fromLatin1(exe.toBase64()),
                                      QStringLiteral("Pellindrow/lib.so=lib")});
    };
    const QByteArray program = zipWith(elf);
    const QByteArray foreign = zipWith(otherMachine);
    const QByteArray noExecutable = zipWith(elf, QStringLiteral("something-else"));
    const QByteArray hidden = zipOf(scratch.path(), {QStringLiteral("_MACOSX/a=b"), QStringLiteral(".x/y=z")});
    nginx.put(QStringLiteral("p.zip"), program);
    nginx.put(QStringLiteral("private/p.zip"), program);
    nginx.put(QStringLiteral("foreign.zip"), foreign);
    nginx.put(QStringLiteral("noexe.zip"), noExecutable);
    nginx.put(QStringLiteral("hidden.zip"), hidden);
    auto sha = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
    };
    const QString base = nginx.base();
    const QString withCredentials = QStringLiteral("http://updater:s3cret%20pass@127.0.0.1:%1").arg(nginx.port());
    InstallTools tools;
    tools.workFolder = work.filePath(QStringLiteral("Pellindrow/update"));
    InstallTools md5Allowed = tools;
    md5Allowed.allowMd5Only = true;
    InstallTools smallCap = tools;
    smallCap.maxArchiveBytes = 1000;
    const QString generic = UpdateLocale::kGenericErrorMessage;

    const struct {
        const char* name;
        QString url, hash, sha256;
        qint64 size;
        InstallTools tools;
        QString failed;
    } cases[] = {
        {"with SHA-256", base + "/p.zip", md5(program).toUpper(), sha(program), -1, tools, {}},
        {"SHA-256 alone", base + "/p.zip", {}, sha(program), program.size(), tools, {}},
        {"MD5 alone, refused by default", base + "/p.zip", md5(program), {}, -1, tools, UpdateLocale::kBadDownloadMessage},
        {"MD5 alone where allowed", base + "/p.zip", md5(program), {}, -1, md5Allowed, {}},
        {"redirect chain of 5", base + "/chain5/p.zip", md5(program), sha(program), -1, tools, {}},
        {"credentials", withCredentials + "/private/p.zip", md5(program), sha(program), -1, tools, {}},
        {"MD5 mismatch", base + "/p.zip", md5("other"), sha(program), -1, tools, UpdateLocale::kBadDownloadMessage},
        {"SHA-256 mismatch", base + "/p.zip", md5(program), QString(64, '0'), -1, tools, UpdateLocale::kBadDownloadMessage},
        {"longer than declared", base + "/p.zip", md5(program), sha(program), program.size() - 1, tools, generic + "  (63)"},
        {"longer than the cap, none declared", base + "/p.zip", md5(program), sha(program), -1, smallCap, generic + "  (63)"},
        {"declared larger than the disk", base + "/p.zip", md5(program), sha(program), 1LL << 52, tools, generic},
        {"executable for another machine", base + "/foreign.zip", md5(foreign), sha(foreign), -1, tools, generic},
        {"no executable", base + "/noexe.zip", md5(noExecutable), sha(noExecutable), -1, tools, generic},
        {"missing archive", base + "/nothing.zip", md5(program), sha(program), -1, tools, generic},
        {"only _ and . items", base + "/hidden.zip", md5(hidden), sha(hidden), -1, tools, generic},
        {"nobody listening", QStringLiteral("http://127.0.0.1:1/p.zip"), md5(program), sha(program), -1, tools,
         generic + QStringLiteral("  (7)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryInformation build;
        build.URL = c.url;
        build.Hash = c.hash;
        build.SHA256 = c.sha256;
        build.Size = c.size;
        build.ExecutableName = QStringLiteral("pellindrow");
        const FlowRun run = runFlow(build, c.tools);
        EXPECT_EQ(run.failed, c.failed) << run.logs.join('\n').toStdString();
        EXPECT_EQ(run.initiater != nullptr, c.failed.isEmpty());
        if (c.failed == UpdateLocale::kBadDownloadMessage) {
            EXPECT_FALSE(run.unpacked);  // a mismatch is never unpacked
        }
        if (c.failed.isEmpty()) {
            EXPECT_GT(run.progressEvents, 0);
            EXPECT_TRUE(run.messages.contains(UpdateLocale::kProcessingFileMessage));
            EXPECT_TRUE(run.initiater->ReplacementAppFolder.startsWith(c.tools.workFolder + QLatin1Char('/')));
        } else {
            EXPECT_FALSE(run.leftoversAtFailure);
        }
        EXPECT_FALSE(QFileInfo::exists(run.downloadFolder));  // cancel and close clean up
    }
}

TEST(DownloadTimeout, fiveQuietSecondsEndTheDownload)
{
    ManualClock clock;
    Clock::install(&clock);
    {
        pellindrow::test::FixtureServer server;
        // Answers only after a long pause; the inactivity timer runs on the manual clock.
        server.setDelay(QStringLiteral("slow.zip"), 2500);
        server.setReply(QStringLiteral("slow.zip"), QStringLiteral("late"));
        UpdateFlow flow;
        QString failed;
        QObject::connect(&flow, &UpdateFlow::Failed, [&](const QString& m) { failed = m; });
        BinaryInformation build;
        build.URL = QStringLiteral("http://") + server.address() + QStringLiteral("/slow.zip");
        build.Hash = QStringLiteral("00");
        flow.Start(UpdateInformation{}, build);
        clock.advance(4999);
        EXPECT_TRUE(failed.isEmpty());
        clock.advance(1);
        EXPECT_EQ(failed, QStringLiteral("The operation has timed out."));
        EXPECT_FALSE(flow.Socket().IsConnected());
        flow.Cancel();
        flow.DeleteLeftovers();
    }
    Clock::install(nullptr);
}

// A server that sends one byte each time the test lets it: a byte every 4 s (on the
// manual clock) keeps the 5 s inactivity timer quiet for ever; the least speed and the
// overall deadline do not.
TEST(DownloadTimeout, aTrickleEndsAtTheLeastSpeedOrTheDeadline)
{
    const struct {
        const char* name;
        qint64 minBytesPerSecond;
        int deadlineSeconds;
        int endsAfterSeconds;
        const char* logged;
    } cases[] = {
        {"least speed", 10, 1800, 60, "update: the download brought 15 bytes in 60 s (at least 600 needed); given up"},
        {"overall deadline", 0, 30, 32, "update: the download did not end within 30 s; given up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Clock::install(&clock);
        std::mutex mutex;
        std::condition_variable wake;
        int allowed = 0;  // guarded by mutex
        bool stop = false;  // guarded by mutex
        httplib::Server server;
        server.Get("/drip.zip", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [&](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return allowed > 0 || stop; });
                if (stop)
                    return false;
                --allowed;
                lock.unlock();
                sink.write("x", 1);
                return true;
            });
        });
        {
            pellindrow::test::ServingThread serving(server);
            QTemporaryDir work;
            InstallTools tools;
            tools.workFolder = work.path();
            tools.minBytesPerSecond = c.minBytesPerSecond;
            tools.downloadDeadlineSeconds = c.deadlineSeconds;
            UpdateFlow flow(tools);
            QString failed;
            QStringList logs;
            qint64 received = 0;
            QObject::connect(&flow, &UpdateFlow::Failed, [&](const QString& m) { failed = m; });
            QObject::connect(&flow, &UpdateFlow::Log, [&](const QString& m) { logs << m; });
            QObject::connect(&flow.Socket(), &HTTPSSocket::ReceiveProgress, [&](qint64 n, qint64) { received = n; });
            BinaryInformation build;
            build.URL = QStringLiteral("http://127.0.0.1:%1/drip.zip").arg(serving.port());
            build.SHA256 = QString(64, '0');
            flow.Start(UpdateInformation{}, build);
            int seconds = 0;
            while (failed.isEmpty() && seconds < 120) {
                {
                    std::lock_guard lock(mutex);
                    ++allowed;
                }
                wake.notify_all();
                const qint64 before = received;
                ASSERT_TRUE(QTest::qWaitFor([&] { return received > before; }, 10000)) << seconds;
                clock.advance(4000);
                seconds += 4;
            }
            EXPECT_EQ(failed, UpdateLocale::kTimedOutMessage);
            EXPECT_EQ(seconds, c.endsAfterSeconds);
            EXPECT_EQ(logs, QStringList{QString::fromLatin1(c.logged)});
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            wake.notify_all();
            flow.Cancel();
            flow.DeleteLeftovers();
            EXPECT_TRUE(QDir(work.path()).isEmpty());
        }
        Clock::install(nullptr);
    }
}

TEST(Redirects, credentialsFollowOnlyToTheSameSchemeHostAndPort)
{
    const struct {
        const char* from;
        const char* to;
        bool follow;
    } cases[] = {
        {"https://u.example/a", "https://u.example/b", true},
        {"http://u.example/a", "http://u.example:80/b", true},
        {"https://u.example/a", "http://u.example/b", false},
        {"https://u.example:443/a", "http://u.example:443/b", false},
        {"http://u.example/a", "https://u.example/b", false},
        {"https://u.example/a", "https://other.example/b", false},
        {"https://u.example/a", "https://u.example:8443/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(CredentialsMayFollow(QUrl(QString::fromLatin1(c.from)), QUrl(QString::fromLatin1(c.to))), c.follow);
    }
}
