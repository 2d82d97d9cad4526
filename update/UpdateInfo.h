#pragma once
// The update-information document and the version rules every comparison rests on:
// the signed document's split and signature check, the releases it lists, which of
// them the running program may and should install, and the operator's skipped
// versions. No windows and no network here; the checker (UpdateChecker.h) drives it.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QImage>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pellindrow::Updater {

// Result codes of one check (UpdateChecker::Result).
enum Result : int {
    ResultNotRun = -9999,
    ResultWindowAlreadyOpen = -100,
    ResultPlatformUnsupported = -70,
    ResultNotWritable = -50,
    ResultError = -1,
    ResultNoUpdate = 0,
    ResultOnlyIgnored = 1,
    ResultUpdate = 2,
    ResultRequiredUpdate = 3,
};

class UpdaterException : public std::runtime_error {
public:
    UpdaterException(const QString& message, const QString& location)
        : std::runtime_error(message.toStdString()), message_(message), location_(location) {}
    QString message() const { return message_; }
    QString location() const { return location_; }

private:
    QString message_;
    QString location_;
};

// The texts of the update module, in its one language.
namespace UpdateLocale {
inline const QString kWindowTitle = QStringLiteral("Update Available");
inline const QString kMainNotice = QStringLiteral("A new version of <<AppName>> is available!");
inline const QString kSecondaryNoticeOne = QStringLiteral("You have version <<ThisVersion>>. Would you like to install version <<NewVersion>>?");
inline const QString kSecondaryNoticeMultiple = QStringLiteral("You have version <<ThisVersion>> and there are multiple updates available. Install one?");
inline const QString kThisApplication = QStringLiteral("this application");
inline const QString kReleaseNotesLabel = QStringLiteral("Release Notes:");
inline const QString kVersionsLabel = QStringLiteral("Available Versions:");
inline const QString kNoUpdateInfoMessage = QStringLiteral("NO UPDATE INFORMATION");
inline const QString kInstallButton = QStringLiteral("Install Update");
inline const QString kRemindMeLaterButton = QStringLiteral("Remind Me Later");
inline const QString kSkipVersionButton = QStringLiteral("Skip Version");
inline const QString kStopButton = QStringLiteral("Stop");
inline const QString kQuitButton = QStringLiteral("Quit && Install");
inline const QString kCancelButton = QStringLiteral("&Cancel");
inline const QString kProceedButton = QStringLiteral("Proceed");
inline const QString kTryAgainButton = QStringLiteral("Try Again");
inline const QString kTryLaterButton = QStringLiteral("Try Later");
inline const QString kLaterButton = QStringLiteral("Later");
inline const QString kUse32bitLabel = QStringLiteral("Stay With 32-bit");
inline const QString kUse64bitLabel = QStringLiteral("Switch To 64-bit");
inline const QString kDownloadingMessage = QStringLiteral("Downloading...");
inline const QString kProcessingFileMessage = QStringLiteral("Processing file...");
inline const QString kReadyMessage = QStringLiteral("Ready to install");
inline const QString kDryRunMessage = QStringLiteral("(Dry run, not really installing)");
inline const QString kTimedOutMessage = QStringLiteral("The operation has timed out.");
inline const QString kBadDownloadMessage = QStringLiteral("The downloaded file appears to be corrupted.");
inline const QString kGenericErrorMessage = QStringLiteral("An error has occurred.");
inline const QString kErrorOccurredMessage = QStringLiteral("An error has occurred. Would you like to try again now or later?");
inline const QString kCannotSkipVersionsMessage = QStringLiteral("You cannot skip versions until you have updated to version <<Version>> or beyond.");
inline const QString kPaymentRequiredMessage = QStringLiteral("This update is not free and will require payment. Proceed anyway?");
inline const QString kCurrenlyUsing32bitMessage = QStringLiteral("You are currently using the 32-bit version.");
inline const QString kChoose64bitMessage = QStringLiteral("The update is only available as 64-bit. Proceed?");
inline const QString kChooseBetweenBitsMessage = QStringLiteral("This update is also available as 64-bit. Which would you prefer?");
inline const QString kExplain64bitMessage = QStringLiteral("Your system may not be able to run the 64-bit version. If you\u2019re not sure, do not select it.");
inline const QString kErrorNoUpdateData = QStringLiteral("No update data was available.");
inline const QString kErrorIncorrectPacketMarker = QStringLiteral("The update packet signature marker was incorrect.");
inline const QString kErrorIncorrectPacketSignature = QStringLiteral("The RSA signature of the update packet cannot be verified.");
inline const QString kErrorBadUpdateData = QStringLiteral("The update data cannot be read.");
inline const QString kVersionMustBeInFormReason = QStringLiteral("Version must be in one of these forms: 1, 1.2, 1.2.3, 1.2d4, 1.2a4, 1.2b4, 1.2.4b4, 1.3.4 (232), etc.");
inline const QString kMissingAppNameReason = QStringLiteral("Missing app name");
inline const QString kMissingReason = QStringLiteral("Missing");
inline const QString kBinaryInfoInvalidReason = QStringLiteral("Binary information is not valid");
}  // namespace UpdateLocale

// ---- Versions ----
// A version read part by part: one to three numbers, then a stage letter and its
// number ("1.2b4") or a build number in parentheses ("1.3.4 (232)"). Versions compare
// part by part; a number never spills into its neighbour, so 1.1000 is below 2.0.
struct Version {
    int parts[3] = {0, 0, 0};
    int stage = 3;   // 0 development, 1 alpha, 2 beta, 3 release
    int number = 0;  // the stage's number, or a release's build number
};
// Nothing for text that is not in the version form (an empty text included); each
// number has at most nine digits.
std::optional<Version> ParseVersion(const QString& version);
// <0, 0, >0 as a is below, equal to or above b.
int CompareVersions(const Version& a, const Version& b);
// The same for texts; throws UpdaterException for one that is not well formed.
int CompareVersions(const QString& a, const QString& b);

// A number that orders well-formed versions as CompareVersions does (for display and
// sorting only); empty text gives 0, a malformed one throws UpdaterException.
double VersionToDouble(const QString& version);
QString VersionStringFor(int major, int minor, int fix, int stage, int nonRelease);
// This build's own version, the one `pellindrow --version` prints.
QString AppVersionString();
bool IsVersionWellFormed(const QString& version);
// 0 development, 1 alpha, 2 beta, 3 release (3 for a malformed version).
int StageCodeOf(const QString& version);

// ---- Releases ----
struct BinaryInformation {
    QString URL;
    QString Hash;     // MD5 of the archive, hexadecimal
    QString SHA256;   // required unless the reader accepts MD5 alone (update/allow_md5_only)
    QString ExecutableName;
    // The archive's size and what it unpacks to, in bytes, as the publisher declared
    // them; -1 when not declared. The download is capped at Size and refused before it
    // starts when the disk cannot hold both.
    qint64 Size = -1;
    qint64 UnpackedSize = -1;
    bool IsExecutableNameRequired = true;

    QString FileName() const { return URL.mid(URL.lastIndexOf(QLatin1Char('/')) + 1); }
    bool IsValid() const { return InvalidReason().isEmpty(); }
    QString InvalidReason() const;
    static BinaryInformation FromJSON(const QJsonObject& o, bool executableNameRequired);
    QJsonObject ConvertToJSON() const;
};

struct UpdateInformation {
    QString AppName;
    QString Version;
    QString MinimumRequiredVersion;
    QString ReleaseNotes;
    bool RequiresPayment = false;
    QString ImageURL;
    bool UseTransparency = true;
    // Build key ("LinuxBinary", "LinuxBinary64bit", ...) -> build.
    std::map<QString, BinaryInformation> mBinaries;

    // The release's picture: fetched from ImageURL and decoded on first use (blocking,
    // 5 s at most); null when there is no address or nothing usable came back.
    QImage Image() const;
    mutable QImage mImage;
    mutable bool mImageLoaded = false;

    int StageCode() const { return StageCodeOf(Version); }
    double VersionAsDouble() const { return VersionToDouble(Version); }
    // The document's expiry as this release carries it (UTC, ISO 8601); empty: none.
    QString Expires;
    const BinaryInformation* PlatformBinary32bit() const;
    const BinaryInformation* PlatformBinary64bit() const;
    const BinaryInformation* PlatformBinarySameBitness() const { return PlatformBinary32bit(); }
    const BinaryInformation* PlatformBinaryAny() const;

    bool IsValid() const { return InvalidReason().isEmpty(); }
    QString InvalidReason() const;
    static UpdateInformation FromJSON(const QJsonObject& o);
    QJsonObject ConvertToJSON() const;
};

inline const QStringList kBinaryKeys = {QStringLiteral("MacBinary"), QStringLiteral("WindowsBinary"),
                                        QStringLiteral("LinuxBinary"), QStringLiteral("WindowsBinary64bit"),
                                        QStringLiteral("LinuxBinary64bit")};

// ---- The document ----
struct SplitDocument {
    QByteArray signatureLine;
    QByteArray data;  // the exact bytes after the first line break
};
SplitDocument SplitUpdateDocument(const QByteArray& body);

// True when `hexSignature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `data`
// under `publicKeyHex` (hex of a DER RSA public key, SubjectPublicKeyInfo or PKCS#1,
// 2048 to 4096 bits). A key that cannot be read verifies nothing.
bool VerifySignature(const QByteArray& data, const QByteArray& hexSignature, const QString& publicKeyHex);
// Why a key is unusable, or empty when it is usable.
QString PublicKeyProblem(const QString& publicKeyHex);

// ---- Selection ----
struct SelectionSettings {
    bool Allow32bitTo64bitUpdates = true;
    int AllowedStage = 0;
    bool HonorIgnored = true;
    QStringList IgnoreVersionsPref;
    bool DryRun = false;
    // The version that runs, and the highest one this reader has ever run (empty:
    // none known): nothing at or below the first, nor below the second, is offered.
    QString RunningVersion = AppVersionString();
    QString HighestVersionRun;
    // The time an expiry is compared with (UTC); invalid: now.
    QDateTime Now;
};
struct Selection {
    int result = ResultNoUpdate;
    std::vector<UpdateInformation> offered;  // document order
};
// Reads the data (a JSON array of releases) and picks what to offer. Throws
// UpdaterException when the data cannot be read, when a version in it is not well
// formed, or when the document has expired: every release may carry "Expires" (UTC,
// ISO 8601, written by pellindrow-release), and the earliest one is the document's.
Selection SelectReleases(const QByteArray& data, const SelectionSettings& settings);

// ---- The highest version run ----
// The file holds one version; missing, unreadable or malformed: empty.
QString LoadHighestVersionRun(const QString& file);
// Writes `version` when it is above what the file holds (durably: written aside,
// synced, renamed). False when the file could not be written.
bool RecordVersionRun(const QString& file, const QString& version);

// ---- Preferences file ----
// Missing or unreadable file: an empty list.
QStringList LoadIgnoredVersions(const QString& prefFile);
bool SaveIgnoredVersions(const QString& prefFile, const QStringList& versions);

// ---- Release notes ----
struct NotesAddress {
    bool found = false;
    QString address;
    QString rest;
};
NotesAddress SplitNotesAddress(const QString& notes);
// The character set a page names in its meta tag, or empty.
QString MetaCharset(const QByteArray& page);

}  // namespace pellindrow::Updater
