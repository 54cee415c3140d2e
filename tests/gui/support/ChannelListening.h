// The tests' side of the local command channel: takes the channel of a MessengerReceiver and lets
// it carry out what arrives, as the running program's does, so that the "This" commands the GUI
// sends come back to the receiver's core as the plain commands.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include "gui/shell/MessengerReceiver.h"

namespace nimbora::test {

// Success once `receiver` listens and dispatches; a failure names the reason it could not take
// the channel.
inline ::testing::AssertionResult startListening(MessengerReceiver& receiver) {
    QString problem;
    const MessengerReceiver::ConnectResult result = receiver.connectSocket(&problem);
    if (result != MessengerReceiver::ConnectResult::Listening) {
        return ::testing::AssertionFailure() << "the command channel is not ours: " << problem.toStdString();
    }
    receiver.startDispatch();
    return ::testing::AssertionSuccess();
}

}  // namespace nimbora::test
