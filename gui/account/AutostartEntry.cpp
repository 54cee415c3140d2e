/*
 * Writes, checks and removes the desktop file that starts the program at login. Nothing about the
 * file is remembered between calls: isPresent() parses it anew, and remove() asks isPresent()
 * before it deletes. create() builds the whole text around execValue() and swaps it in, so a
 * reader finds either the old entry or the complete new one.
 */
#include "gui/account/AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <utility>

#include "gui/bridge/GuiLog.h"

namespace nimbora {
namespace {

const QString kGroup = QStringLiteral("[Desktop Entry]");
// A desktop entry is small; a larger file is no entry of ours and counts as absent.
constexpr qint64 kLargestEntry = 64 * 1024;

// Quotes one argument of an Exec value: inside double quotes '"', '`', '$' and '\' take a
// backslash.
QString quoteArgument(const QString& argument) {
    // The quotes are added even when nothing needs them, so a path with spaces stays one argument.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// A string value of a desktop entry: backslash, line ends and tabs escaped; '%' doubled, since
// Exec gives it a meaning of its own.
QString escapeValue(const QString& value) {
    QString escaped;
    for (const QChar c : value) {
        if (c == u'\\') {
            escaped += QStringLiteral("\\\\");
        } else if (c == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (c == u'\r') {
            escaped += QStringLiteral("\\r");
        } else if (c == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (c == u'%') {
            escaped += QStringLiteral("%%");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

AutostartEntry::AutostartEntry(QString path, QString program)
    : path_(std::move(path)), program_(std::move(program)) {}

AutostartEntry::AutostartEntry() : AutostartEntry(defaultPath(), QCoreApplication::applicationFilePath()) {}

QString AutostartEntry::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable and an empty one are treated alike.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart/nimbora.desktop");
}

QString AutostartEntry::execValue(const QString& program) {
    // Quoting comes first and escaping second, because a reader undoes them in the reverse order.
    // For /opt/a$b, quoting gives "/opt/a\$b" and escaping then doubles the backslash to
    // "/opt/a\\$b". The option is appended afterwards, outside the quotes, as an argument of its
    // own.
    return escapeValue(quoteArgument(program)) + QStringLiteral(" --startup");
}

bool AutostartEntry::isPresent() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Checked before readAll(), so that a huge file is never loaded.
    if (file.size() > kLargestEntry) {
        logWarning(LogCategory::Gui) << "AutostartEntry: " << path_
                                     << " is too large for a desktop entry; it counts as absent";
        return false;
    }
    bool inGroup = false;
    bool hasExec = false;
    bool hidden = false;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        // Trimming also removes the carriage return of a file with Windows line ends.
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Any other group header ends the main group, so the Exec of an additional action
            // group is not counted.
            inGroup = line == kGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inGroup || equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // The last line of a key decides: an empty Exec after a filled one makes the entry absent.
        // Keys and the value "true" must match exactly, including their case.
        if (key == QLatin1String("Exec")) hasExec = !value.isEmpty();
        if (key == QLatin1String("Hidden")) hidden = value == QLatin1String("true");
    }
    return hasExec && !hidden;
}

bool AutostartEntry::create() const {
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
        logWarning(LogCategory::Gui) << "AutostartEntry: cannot create the folder of " << path_;
        return false;
    }
    // The command goes in with a single arg() call, so a percent sign in the program's path is not
    // taken for a further place marker.
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Nimbora\n"
                             "Comment=Starts Nimbora in the tray when you log in\n"
                             "Exec=%1\n"
                             "Terminal=false\n")
                             .arg(execValue(program_));
    QSaveFile file(path_);
    // QSaveFile writes to a temporary file and replaces the target only in commit(). When any step
    // fails, the steps after it are skipped and the old entry remains.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        logWarning(LogCategory::Gui) << "AutostartEntry: cannot write " << path_ << ": "
                                     << file.errorString();
        return false;
    }
    logInfo(LogCategory::Gui) << "AutostartEntry: created " << path_;
    return true;
}

bool AutostartEntry::remove() const {
    if (!isPresent()) return true;
    if (!QFile::remove(path_)) {
        logWarning(LogCategory::Gui) << "AutostartEntry: cannot remove " << path_;
        return false;
    }
    logInfo(LogCategory::Gui) << "AutostartEntry: removed " << path_;
    return true;
}

bool AutostartEntry::setPresent(bool present) const {
    // An entry already present is written again, which updates it when the program has moved.
    return present ? create() : remove();
}

}  // namespace nimbora
