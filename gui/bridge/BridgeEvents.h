// The two events the application shell posts to the CoreInterface object.
#pragma once

#include <QEvent>
#include <QString>
#include <utility>

namespace nimbora {

// A drive that appeared (the local command "-externalDrive"), posted to CoreInterface so that its
// signal is emitted on the GUI thread.
class ExternalDriveDetectedEvent : public QEvent {
  public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(1003);

    explicit ExternalDriveDetectedEvent(QString path) : QEvent(kType), path_(std::move(path)) {}

    const QString& path() const { return path_; }

  private:
    QString path_;
};

// A request for a share link.
class SendThisRequestEvent : public QEvent {
  public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(1004);

    explicit SendThisRequestEvent(QString link) : QEvent(kType), link_(std::move(link)) {}

    const QString& link() const { return link_; }

  private:
    QString link_;
};

}  // namespace nimbora
