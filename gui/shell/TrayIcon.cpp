/*
 * Implements the tray interface over a QSystemTrayIcon that it owns as a child object. Calls go
 * straight through and the icon's signals are passed on as the interface's own; only message texts
 * are altered, so that markup in them is not interpreted.
 */
#include "gui/shell/TrayIcon.h"

#include <QIcon>

namespace nimbora {

QString plainTrayText(const QString& text) {
    static const QChar kZeroWidthSpace(0x200B);
    QString plain;
    plain.reserve(text.size());
    for (const QChar character : text) {
        plain.append(character);
        // Breaks up tags and entities for notification services that read markup: "<b>" becomes
        // "<", an invisible space and "b>", which looks the same but is no tag.
        if (character == QLatin1Char('<') || character == QLatin1Char('&')) plain.append(kZeroWidthSpace);
    }
    return plain;
}

SystemTrayIcon::SystemTrayIcon(QObject* parent) : TrayIcon(parent), icon_(new QSystemTrayIcon(this)) {
    connect(icon_, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
    connect(icon_, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
}

bool SystemTrayIcon::isSystemTrayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool SystemTrayIcon::supportsMessages() const {
    return QSystemTrayIcon::supportsMessages();
}

void SystemTrayIcon::showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                                 int msecs) {
    icon_->showMessage(plainTrayText(title), plainTrayText(text), icon, msecs);
}

void SystemTrayIcon::setIcon(const QString& picture) {
    icon_->setIcon(QIcon(picture));
}

void SystemTrayIcon::setToolTip(const QString& toolTip) {
    icon_->setToolTip(toolTip);
}

QString SystemTrayIcon::toolTip() const {
    return icon_->toolTip();
}

// QSystemTrayIcon does not take ownership of the menu, so the caller must keep it alive or set
// nullptr first.
void SystemTrayIcon::setContextMenu(QMenu* menu) {
    icon_->setContextMenu(menu);
}

void SystemTrayIcon::show() {
    icon_->show();
}

void SystemTrayIcon::hide() {
    icon_->hide();
}

bool SystemTrayIcon::isVisible() const {
    return icon_->isVisible();
}

}  // namespace nimbora
