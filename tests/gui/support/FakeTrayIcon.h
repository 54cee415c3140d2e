// TrayIcon for the GUI's tests: records the messages, pictures, tooltip, menu and visibility it is
// given, answers availability and message support as set, and emits its signals on request. A
// message shown while messages are unsupported fails the current test (callers check first).
#pragma once

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "gui/shell/TrayIcon.h"

namespace nimbora::test {

class FakeTrayIcon : public TrayIcon {
    Q_OBJECT

  public:
    struct Message {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon;
        int msecs;
    };

    explicit FakeTrayIcon(QObject* parent = nullptr) : TrayIcon(parent) {}

    void setSystemTrayAvailable(bool available) { available_ = available; }
    void setSupportsMessages(bool supported) { supportsMessages_ = supported; }
    // Emit the signals as the platform's icon does on the GUI thread.
    void activate(QSystemTrayIcon::ActivationReason reason) { emit activated(reason); }
    void clickMessage() { emit messageClicked(); }

    bool isSystemTrayAvailable() const override { return available_; }
    bool supportsMessages() const override { return supportsMessages_; }
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override;
    void setIcon(const QString& picture) override { pictures_.append(picture); }
    void setToolTip(const QString& toolTip) override { toolTip_ = toolTip; }
    QString toolTip() const override { return toolTip_; }
    void setContextMenu(QMenu* menu) override { menu_ = menu; }
    void show() override { visible_ = true; }
    void hide() override { visible_ = false; }
    bool isVisible() const override { return visible_; }

    const QList<Message>& messages() const { return messages_; }
    // Every picture set, in order (also when unchanged); the last one is the icon's picture.
    const QStringList& pictures() const { return pictures_; }
    QString picture() const { return pictures_.isEmpty() ? QString() : pictures_.last(); }
    // Null when none was set or it has been deleted.
    QMenu* contextMenu() const { return menu_; }

  private:
    bool available_ = true;
    bool supportsMessages_ = true;
    bool visible_ = false;
    QList<Message> messages_;
    QStringList pictures_;
    QString toolTip_;
    QPointer<QMenu> menu_;
};

}  // namespace nimbora::test
