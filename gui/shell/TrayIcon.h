// The program's icon in the system tray, handed to the tray controller by its creator: the program
// hands out SystemTrayIcon (QSystemTrayIcon), the GUI's tests a fake that records what is shown.
// Connect to the signals by function pointer.
//
// Threads: the GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

namespace nimbora {

class TrayIcon : public QObject {
    Q_OBJECT

  public:
    explicit TrayIcon(QObject* parent = nullptr) : QObject(parent) {}
    ~TrayIcon() override = default;

    // Whether the desktop has a system tray now, and whether it shows balloon messages.
    virtual bool isSystemTrayAvailable() const = 0;
    virtual bool supportsMessages() const = 0;

    // A balloon message for `msecs` milliseconds; callers check supportsMessages first.
    virtual void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                             int msecs) = 0;
    // The icon's picture, a compiled-in picture path (NimboraConstants::kTrayIcon...).
    virtual void setIcon(const QString& picture) = 0;
    virtual void setToolTip(const QString& toolTip) = 0;
    virtual QString toolTip() const = 0;
    // The menu of a context click; not owned, must outlive its use here (null: none).
    virtual void setContextMenu(QMenu* menu) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;

  signals:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();
};

// `text` as it is, with a zero-width space after every "<" and "&", so that a tray or notification
// service that reads rich text or markup shows it as plain text (names of folders and drives are
// shown in balloon messages); the text looks the same.
QString plainTrayText(const QString& text);

// The platform's tray icon. Balloon messages go through plainTrayText.
class SystemTrayIcon : public TrayIcon {
    Q_OBJECT

  public:
    explicit SystemTrayIcon(QObject* parent = nullptr);

    bool isSystemTrayAvailable() const override;
    bool supportsMessages() const override;
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override;
    void setIcon(const QString& picture) override;
    void setToolTip(const QString& toolTip) override;
    QString toolTip() const override;
    void setContextMenu(QMenu* menu) override;
    void show() override;
    void hide() override;
    bool isVisible() const override;

  private:
    // A child of this object.
    QSystemTrayIcon* icon_;
};

}  // namespace nimbora
