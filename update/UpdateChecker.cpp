/*
 * Runs an update check from precondition tests to the open update window. Execute fetches the
 * document, splits off its signature line, verifies the rest and gives it to ProcessUpdateData;
 * TestUpdate enters there directly with text supplied by the caller. Failures pass through
 * HandleError, whose true answer means "try again" and sends the loop round once more. The outcome
 * stays in mResult, which callers read through Result(). The list of ignored versions is loaded on
 * construction and written back on destruction.
 */
#include "update/UpdateChecker.h"

#include "update/HttpsSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace pellindrow::Updater {

UpdateChecker::UpdateChecker(UpdateHost& host, const QString& prefFolder, const QString& prefFileName)
    : PrefFile(QDir(prefFolder).filePath(prefFileName)), host_(host)
{
    // applicationDirPath() needs an application object. Without one ProgramFolder stays empty
    // until the caller sets it.
    if (QCoreApplication::instance())
        ProgramFolder = QCoreApplication::applicationDirPath();
    LoadPrefs();
}

UpdateChecker::~UpdateChecker()
{
    // The host is held by reference and SavePrefs may log through it, so it must outlive the
    // checker.
    SavePrefs();
}

void UpdateChecker::LoadPrefs()
{
    // A missing file leaves the list in memory as it is instead of emptying it.
    if (QFileInfo::exists(PrefFile))
        IgnoreVersionsPref = LoadIgnoredVersions(PrefFile);
}

void UpdateChecker::SavePrefs()
{
    if (!SaveIgnoredVersions(PrefFile, IgnoreVersionsPref))
        host_.Log(QStringLiteral("update: the preferences file %1 cannot be written").arg(PrefFile));
}

void UpdateChecker::IgnoreVersion(const QString& version)
{
    // Neither an empty version nor a second copy gets into the list. The change reaches the disk
    // at the next SavePrefs.
    if (!version.isEmpty() && !IgnoreVersionsPref.contains(version))
        IgnoreVersionsPref.append(version);
}

bool UpdateChecker::IsAllowed(quint32 flags) const
{
    // Zero asks the opposite question: is no interaction allowed at all? Otherwise all the given
    // bits must be set: with AllowedInteraction 8, flags 136 (8 + 128) give false.
    if (flags == 0)
        return AllowedInteraction == 0;
    return (AllowedInteraction & flags) == flags;
}

bool UpdateChecker::OSIsSupported() const
{
    // Both are used by the installer script.
    for (const QString& tool : {QStringLiteral("rsync"), Tools.logger}) {
        QProcess p;
        p.start(tool, {QStringLiteral("--version")});
        // A tool that cannot be started, hangs for 10 s, crashes or exits with an error counts as
        // missing.
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return false;
    }
    return true;
}

void UpdateChecker::Execute()
{
    // These three tests end the check with a result code of their own and show no error dialog.
    if (host_.UpdateWindowIsOpen()) {
        mResult = ResultWindowAlreadyOpen;
        return;
    }
    if (!OSIsSupported()) {
        mResult = ResultPlatformUnsupported;
        return;
    }
    if (!IsWriteableRecursive(ProgramFolder)) {
        mResult = ResultNotWritable;
        return;
    }
    mDryRun = false;
    if (UpdateURL.trimmed().isEmpty())
        throw UpdaterException(QStringLiteral("The update URL is missing."), QStringLiteral("Updater.UpdateChecker.Execute"));
    QString address = UpdateURL;
    if (AllowRedirection) {
        HTTPSSocket resolver;
        address = resolver.GetRedirectAddress(address, 5, 5);
    }
    // Each retry fetches the document again with a fresh socket, so nothing of a failed attempt
    // carries over.
    for (;;) {
        HTTPSSocket socket;
        const HTTPSSocket::Response r = socket.Get(address, 5);
        // 404 is the server's ordinary way to say there is no update, so it raises no error,
        // whatever body comes with it.
        if (r.status == 404) {
            mResult = ResultNoUpdate;
            return;
        }
        if (r.body.isEmpty()) {
            if (r.tooLarge)
                host_.Log(QStringLiteral("update: %1 is larger than %2 bytes; not read")
                              .arg(Redacted(address))
                              .arg(kMaxDocumentBytes));
            else if (r.errorCode != 0)
                host_.Log(QStringLiteral("update: %1 could not be fetched (error %2)").arg(Redacted(address)).arg(r.errorCode));
            // An empty body without an error code logs nothing but is still reported here.
            if (HandleError(UpdateLocale::kErrorNoUpdateData))
                continue;
            return;
        }
        const SplitDocument doc = SplitUpdateDocument(r.body);
        // The marker is five characters long with its space, which is why mid(5) below leaves just
        // the hexadecimal signature.
        if (!doc.signatureLine.startsWith("PUPD ")) {
            if (HandleError(UpdateLocale::kErrorIncorrectPacketMarker))
                continue;
            return;
        }
        // The signature covers the bytes after the first line exactly as received, so they must
        // not be trimmed or converted before this call.
        if (!VerifySignature(doc.data, doc.signatureLine.mid(5), ServerPublicRSAKey)) {
            // VerifySignature answers false for an unusable key as well as for a wrong signature;
            // reading the key again tells the log which it was.
            const QString keyProblem = PublicKeyProblem(ServerPublicRSAKey);
            if (!keyProblem.isEmpty())
                host_.Log(QStringLiteral("update: setting update/public_key is unusable: ") + keyProblem);
            if (HandleError(UpdateLocale::kErrorIncorrectPacketSignature))
                continue;
            return;
        }
        // False means the operator wants another try, which here starts with a new download.
        if (ProcessUpdateData(doc.data))
            return;
    }
}

void UpdateChecker::TestUpdate(const QString& data)
{
    if (host_.UpdateWindowIsOpen()) {
        mResult = ResultWindowAlreadyOpen;
        return;
    }
    mDryRun = true;
    // A retry reads the same text again; the loop ends when it is accepted or the operator
    // declines.
    while (!ProcessUpdateData(data.toUtf8())) {
    }
}

// Returns true when the check is finished, whether or not anything was offered, and false when the
// caller should try again.
bool UpdateChecker::ProcessUpdateData(const QByteArray& data)
{
    // Clears what an earlier attempt left behind.
    mResult = ResultNoUpdate;
    Selection selection;
    try {
        SelectionSettings settings;
        settings.Allow32bitTo64bitUpdates = Allow32bitTo64bitUpdates;
        settings.AllowedStage = AllowedStage;
        settings.HonorIgnored = HonorIgnored;
        settings.IgnoreVersionsPref = IgnoreVersionsPref;
        settings.DryRun = mDryRun;
        settings.HighestVersionRun = HighestVersionRun;
        selection = SelectReleases(data, settings);
    } catch (const UpdaterException& e) {
        host_.Log(QStringLiteral("update: ") + e.message());
        QString message = UpdateLocale::kErrorBadUpdateData;
        if (!e.message().isEmpty())
            message += QStringLiteral(" - ") + e.message();
        // HandleError's "try again" is this method's "not finished", hence the negation.
        return !HandleError(message);
    }
    // Set before the window is considered, so Result() tells of an update even when
    // kAllowUpdateWindow is off.
    mResult = selection.result;
    if (selection.offered.empty())
        return true;
    // shared_from_this() needs a checker already owned by a shared_ptr; the window then shares
    // that ownership.
    if (IsAllowed(kAllowUpdateWindow))
        host_.OpenUpdateWindow(shared_from_this(), std::move(selection.offered));
    return true;
}

// Returns true only when the dialog was allowed and the operator chose to retry; otherwise the
// result becomes ResultError.
bool UpdateChecker::HandleError(const QString& message)
{
    if (!IsAllowed(kAllowErrorDialogs)) {
        mResult = ResultError;
        return false;
    }
    if (host_.AskTryAgain(message))
        return true;
    mResult = ResultError;
    return false;
}

}  // namespace pellindrow::Updater
