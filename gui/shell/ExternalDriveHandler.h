// The window that offers to cloudify a newly attached drive.
#pragma once

#include <QWidget>

namespace nimbora {

class ExternalDriveHandler : public QWidget {
    Q_OBJECT

  public:
    explicit ExternalDriveHandler(QWidget* parent = nullptr) : QWidget(parent) {}
};

}  // namespace nimbora
