#include "ui/dialog_settings.h"

#include <cstdlib>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include "common/vl_log.h"
#include "common/vl_user_files.h"

const char* const DIALOG_OCTET_PATTERN = "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";

namespace {

const char* const ADDRESS_KEY = "receiverAddress";
const char* const POINTER_KEY = "pointer";

QString environmentPath()
{
    return QString::fromStdString(
        dialog_settingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

}  // namespace

std::string dialog_settingsPath(const char* configHome, const char* home)
{
    return vl_userFilePath(configHome, home, ".config", "vlmirror.conf");
}

int dialog_isDottedAddress(const QString& text)
{
    static const QRegularExpression dotted(
        QString("^%1\\.%1\\.%1\\.%1$").arg(DIALOG_OCTET_PATTERN));
    return dotted.match(text).hasMatch() ? 1 : 0;
}

QString dialog_rememberedAddress()
{
    const QString path = environmentPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return QString();
    const QSettings settings(path, QSettings::IniFormat);
    const QString address = settings.value(ADDRESS_KEY).toString();
    if (address.isEmpty())
        return QString();
    if (!dialog_isDottedAddress(address)) {
        vl_log("%s: %s is not an IPv4 address, ignored\n", path.toLocal8Bit().constData(),
               ADDRESS_KEY);
        return QString();
    }
    return address;
}

int dialog_rememberAddress(const char* address)
{
    const QString path = environmentPath();
    if (path.isEmpty()) {
        vl_log("no $HOME to keep the receiver address in\n");
        return 0;
    }
    // Missing folders are made private to the user, as the base directory
    // rules ask.
    const std::string folders = vl_makeFoldersFor(path.toStdString());
    if (!folders.empty()) {
        vl_log("%s, receiver address not kept\n", folders.c_str());
        return 0;
    }
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(ADDRESS_KEY, QString::fromLocal8Bit(address));
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        vl_log("%s: not written, receiver address not kept\n", path.toLocal8Bit().constData());
        return 0;
    }
    return 1;
}

int dialog_rememberedPointer()
{
    const QString path = environmentPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return 1;
    const QSettings settings(path, QSettings::IniFormat);
    return settings.value(POINTER_KEY, true).toBool() ? 1 : 0;
}
