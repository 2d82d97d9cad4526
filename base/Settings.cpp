#include "base/Settings.h"

namespace pellindrow {
namespace {
Settings* current = nullptr;
}

Settings::Settings(SettingsFile settingsFile) : file(std::move(settingsFile))
{
    WebAddress = file.backofficeAddress;
    WebPath = file.backofficePath;
    Debug = file.debug;
    current = this;
}

Settings::~Settings()
{
    if (current == this)
        current = nullptr;
}

Settings& Settings::instance()
{
    Q_ASSERT(current);
    return *current;
}

bool Settings::exists()
{
    return current != nullptr;
}

QString Settings::PicturePath(const QString& name) const
{
    return QStringLiteral(":/pictures/") + name + (Rotate != 0 ? QStringLiteral("_180.png") : QStringLiteral(".png"));
}

}  // namespace pellindrow
