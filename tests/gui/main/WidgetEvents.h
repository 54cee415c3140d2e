// Input as the window system delivers it to a widget of the main window: a drag that enters and
// drops, and the pointer entering and leaving.
#pragma once

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QEvent>
#include <QMimeData>
#include <QWidget>

namespace nimbora::test {

struct DropResult {
    bool dragAccepted = false;
    bool dropAccepted = false;
};

// Drags `data` into `target` at `at` and drops it there (the drop is sent also when the drag was
// refused, so that a test sees it ignored).
inline DropResult dragAndDrop(QWidget& target, const QMimeData& data, QPoint at = QPoint(200, 130)) {
    DropResult result;
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    result.dragAccepted = enter.isAccepted();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &drop);
    result.dropAccepted = drop.isAccepted();
    return result;
}

inline void pointerInto(QWidget& target) {
    QEnterEvent event(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(&target, &event);
}

inline void pointerOutOf(QWidget& target) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(&target, &event);
}

}  // namespace nimbora::test
