/*
 * Appends each tray message to the list a test reads back, after reporting a non-fatal test
 * failure when messages are switched off.
 */
#include "tests/gui/support/FakeTrayIcon.h"

#include <gtest/gtest.h>

namespace nimbora::test {

void FakeTrayIcon::showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                               int msecs) {
    if (!supportsMessages_)
        ADD_FAILURE() << "tray message \"" << title.toStdString()
                      << "\" shown where messages are unsupported";
    messages_.append({title, text, icon, msecs});
}

}  // namespace nimbora::test
