#include "ui/dialog_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include "common/vl_log.h"

const char* const DIALOG_OCTET_PATTERN = "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";

namespace {

const char* const ADDRESS_KEY = "receiverAddress";

QString environmentPath()
{
    return QString::fromStdString(
        dialog_settingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

}  // namespace

std::string dialog_settingsPath(const char* configHome, const char* home)
{
    std::string base;
    if (configHome != nullptr && configHome[0] == '/')
        base = configHome;
    else if (home != nullptr && home[0] != '\0')
        base = std::string(home) + "/.config";
    else
        return "";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/vlmirror/vlmirror.conf";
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
    const std::string file = path.toStdString();
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            vl_log("%s: %s, receiver address not kept\n", folder.c_str(), std::strerror(errno));
            return 0;
        }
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
