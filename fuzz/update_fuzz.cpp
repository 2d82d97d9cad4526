// The update document: any bytes as the body the update address returns. The marker
// line is split off exactly; the release list is read or refused with an
// UpdaterException (never another failure); the version rules agree with each other;
// the release-notes address is a single http word.

#include "update/UpdateInfo.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace pellindrow::Updater;

namespace {

// The temporary QByteArray lives until the end of the fprintf statement, so constData() stays
// valid while it prints.
[[noreturn]] void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "update_fuzz: %s: %s\n", what, detail.toUtf8().constData());
    std::abort();
}

// Holds the version functions against each other: a well-formed version must be readable, and a
// readable one must give a number and a stage from 0 to 3.
void checkVersion(const QString& version)
{
    const bool wellFormed = IsVersionWellFormed(version);
    double value = 0;
    try {
        value = VersionToDouble(version);
    } catch (const UpdaterException&) {
        // The rule runs one way only: text that is not well formed may be read or refused, but a
        // refusal of well-formed text is a contradiction.
        if (wellFormed)
            fail("a well-formed version cannot be read", version);
        return;
    }
    if (std::isnan(value))
        fail("a version reads as NaN", version);
    const int stage = StageCodeOf(version);
    if (stage < 0 || stage > 3)
        fail("stage out of range", version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const SplitDocument doc = SplitUpdateDocument(body);
    if (doc.signatureLine.contains('\r') || doc.signatureLine.contains('\n'))
        fail("the marker line holds a line break", QString::fromLatin1(doc.signatureLine));
    // Whatever lies between the two parts must be the line break alone. For the 8-byte body
    // "sig\r\nxyz", split into "sig" and "xyz", the gap is 8 - 3 - 3 = 2 and the separator is
    // "\r\n".
    const qsizetype gap = body.size() - doc.signatureLine.size() - doc.data.size();
    const QByteArray separator = body.mid(doc.signatureLine.size(), gap);
    if (!body.startsWith(doc.signatureLine) || !body.endsWith(doc.data) ||
        !(separator.isEmpty() || separator == "\r" || separator == "\n" || separator == "\r\n"))
        fail("the split lost or added bytes", QString::fromLatin1(body.toHex()));
    // With no line break the whole body has to be the marker line, so nothing may be left over as
    // data.
    if (separator.isEmpty() && !doc.data.isEmpty())
        fail("data without a line break", QString::fromLatin1(body.toHex()));

    // The same data goes through selection in both modes, with version 2.0 on the ignore list, so
    // that preference is in play as well.
    for (bool dryRun : {false, true}) {
        SelectionSettings settings;
        settings.DryRun = dryRun;
        settings.IgnoreVersionsPref = {QStringLiteral("2.0")};
        // Refusing the list with an UpdaterException is a valid outcome. Another exception type is
        // not caught here and ends the run as a failure.
        try {
            const Selection s = SelectReleases(doc.data, settings);
            for (const UpdateInformation& release : s.offered) {
                checkVersion(release.Version);
                if (!release.PlatformBinaryAny())
                    fail("a release without a build was offered", release.Version);
                (void)release.InvalidReason();
            }
        } catch (const UpdaterException&) {
        }
    }

    const QString text = QString::fromUtf8(body);
    // The marker line is reused as a version string, so the version rules also see arbitrary text
    // when no release is offered.
    checkVersion(QString::fromUtf8(doc.signatureLine));
    const NotesAddress notes = SplitNotesAddress(text);
    // The address rules apply only when one was found. The remaining text must be an unchanged
    // tail of the input, which may be empty.
    if (notes.found) {
        if (!notes.address.startsWith(QLatin1String("http"), Qt::CaseInsensitive))
            fail("notes address does not begin with http", notes.address);
        for (QChar c : notes.address)
            if (c.isSpace())
                fail("notes address holds white space", notes.address);
        if (!text.endsWith(notes.rest))
            fail("notes text is not the rest of the notes", notes.rest);
    }
    (void)MetaCharset(body);
    (void)VerifySignature(doc.data, doc.signatureLine, QString());
    return 0;
}
