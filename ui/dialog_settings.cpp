#include "ui/dialog_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include "common/vl_log.h"
#include "common/vl_user_files.h"

const char* const DIALOG_OCTET_PATTERN = "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";

namespace {

const char* const ADDRESS_KEY = "receiverAddress";
const char* const POINTER_KEY = "pointer";
const char* const BROWSERS_KEY = "letBrowsersWatch";
const char* const LOSSLESS_KEY = "lossless";

QString environmentPath()
{
    return QString::fromStdString(
        dialog_settingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

// A value as the file on disk holds it now, read without QSettings:
// after a failed write, QSettings' shared cache of the file still holds the
// value that was set.  The file is what QSettings writes: "key=value" lines,
// the key in the [General] section or before any section.
QString storedValue(const QString& path, const char* key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool general = true;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('[')) {
            general = line == "[General]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (general && equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return QString();
}

// 1 when the settings may be read through what stands at path: no link of
// another user at the file or its folder.  Such a link is named once in a
// run (the settings are read at each opening).
int readableThroughLinks(const QString& path)
{
    static std::vector<std::string> noted;
    const std::string foreign = vl_foreignLinkFor(path.toStdString(), 1);
    if (foreign.empty())
        return 1;
    if (std::find(noted.begin(), noted.end(), foreign) == noted.end()) {
        noted.push_back(foreign);
        vl_log("%s; settings not read\n", foreign.c_str());
    }
    return 0;
}

const char* statusText(QSettings::Status status)
{
    switch (status) {
    case QSettings::NoError:
        return "no error";
    case QSettings::AccessError:
        return "access error";
    case QSettings::FormatError:
        return "format error";
    }
    return "unknown error";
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
    if (path.isEmpty() || !readableThroughLinks(path) || !QFileInfo::exists(path))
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

namespace {

// Stores value under key; what names the value in the lines ("receiver
// address").  Returns 1, or 0 after a diagnostic line.
int rememberValue(const char* key, const QString& value, const char* what)
{
    const QString path = environmentPath();
    if (path.isEmpty()) {
        vl_log("no $HOME to keep the %s in\n", what);
        return 0;
    }
    // A link at the file or at its folder is followed only when it is the
    // user's own: one planted by another user could lead a run as root to
    // any file.
    const std::string foreign = vl_foreignLinkFor(path.toStdString(), 1);
    if (!foreign.empty()) {
        vl_log("%s, %s not kept\n", foreign.c_str(), what);
        return 0;
    }
    // Missing folders are made private to the user, as the base directory
    // rules ask.
    const std::string folders = vl_makeFoldersFor(path.toStdString());
    if (!folders.empty()) {
        vl_log("%s, %s not kept\n", folders.c_str(), what);
        return 0;
    }
    vl_noteOpenFolderOf(path.toStdString());
    // QSettings takes a lock file beside the settings; anything there that
    // is not a plain file is not its own, and it would wait half a minute
    // for it to grow stale.
    const QString lock = path + ".lock";
    const QFileInfo lockInfo(lock);
    if ((lockInfo.exists() || lockInfo.isSymLink()) &&
        (lockInfo.isSymLink() || !lockInfo.isFile())) {
        vl_log("%s is in the way (not a plain file), %s not kept\n", lock.toLocal8Bit().constData(),
               what);
        return 0;
    }
    QSettings::Status status = QSettings::NoError;
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
        status = settings.status();
    }
    // What counts is what the file holds now.  A settings file that is a
    // link (kept in a dotfiles folder, say) is written through by Qt, which
    // may still report an error for it.
    const QString file = QFileInfo(path).isSymLink() ? QFileInfo(path).canonicalFilePath() : path;
    if (file.isEmpty() || storedValue(file, key) != value) {
        vl_log("%s: not written (%s), %s not kept\n", path.toLocal8Bit().constData(),
               statusText(status), what);
        return 0;
    }
    if (file != path)
        vl_log("%s: %s written to %s, where it links\n", path.toLocal8Bit().constData(), what,
               file.toLocal8Bit().constData());
    return 1;
}

// A true-or-false setting; fallback when the file, or the key, is missing.
bool rememberedFlag(const char* key, bool fallback)
{
    const QString path = environmentPath();
    if (path.isEmpty() || !readableThroughLinks(path) || !QFileInfo::exists(path))
        return fallback;
    const QSettings settings(path, QSettings::IniFormat);
    return settings.value(key, fallback).toBool();
}

}  // namespace

int dialog_rememberAddress(const char* address)
{
    return rememberValue(ADDRESS_KEY, QString::fromLocal8Bit(address), "receiver address");
}

int dialog_rememberBrowsers(int letWatch)
{
    return rememberValue(BROWSERS_KEY, letWatch ? "true" : "false", "browser setting");
}

int dialog_rememberedBrowsers() { return rememberedFlag(BROWSERS_KEY, false) ? 1 : 0; }

int dialog_rememberedPointer() { return rememberedFlag(POINTER_KEY, true) ? 1 : 0; }

int dialog_rememberedLossless() { return rememberedFlag(LOSSLESS_KEY, false) ? 1 : 0; }
