#include "gui/shell/FSModel.h"

namespace nimbora {

FSModel::FSModel(QObject* parent) : QAbstractTableModel(parent) {}
FSModel::~FSModel() = default;
void FSModel::setMountedFileSystems(const CoreInterface::MountedFileSystems&) {}
QModelIndex FSModel::indexOfUuid(const QString&) const {
    return {};
}
QSet<QString> FSModel::keySet() const {
    return keys_;
}
QStringList FSModel::folderKeys() const {
    return {};
}
QStringList FSModel::changedKeys() const {
    return changed_;
}
int FSModel::rowCount(const QModelIndex&) const {
    return 0;
}
int FSModel::columnCount(const QModelIndex&) const {
    return kColumnCount;
}
QVariant FSModel::data(const QModelIndex&, int) const {
    return {};
}

}  // namespace nimbora
