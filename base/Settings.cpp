/*
 * Seeds the working address, path and debug flag from the settings file once, at construction, and
 * builds picture resource paths.
 */
#include "base/Settings.h"

namespace pellindrow {

Settings::Settings(SettingsFile settingsFile) : file(std::move(settingsFile))
{
    // Reads the member, since the parameter has been moved from.
    WebAddress = file.backofficeAddress;
    WebPath = file.backofficePath;
    Debug = file.debug;
}

Settings::~Settings() = default;

QString Settings::PicturePath(const QString& name) const
{
    // For "Main", Rotate 0 gives ":/pictures/Main.png" and any other value
    // ":/pictures/Main_180.png".
    return QStringLiteral(":/pictures/") + name + (Rotate != 0 ? QStringLiteral("_180.png") : QStringLiteral(".png"));
}

}  // namespace pellindrow
