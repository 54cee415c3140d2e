// A process of its own for the command channel's tests, run as
//   command_channel_helper listen <socket>   waits for a line on its standard input, then tries to
//       take the channel and prints "Listening", "InstanceRunning" or "Failed"; a listener keeps
//       the channel until its standard input ends;
//   command_channel_helper send <socket> <command> <argument>   prints "taken" (exit 0) or
//       "not taken" (exit 1).
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <iostream>
#include <string>

#include "gui/shell/Messenger.h"
#include "gui/shell/MessengerReceiver.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 5 && arguments[1] == QLatin1String("send")) {
        const bool taken = nimbora::Messenger(arguments[2]).send(arguments[3], arguments[4]);
        std::cout << (taken ? "taken" : "not taken") << std::endl;
        return taken ? 0 : 1;
    }
    if (arguments.size() != 3 || arguments[1] != QLatin1String("listen")) {
        std::cerr << "usage: command_channel_helper listen <socket> | send <socket> <command> <argument>\n";
        return 2;
    }
    std::string line;
    std::getline(std::cin, line);
    nimbora::MessengerReceiver receiver(nimbora::CommandContext{nullptr, arguments[2]});
    const auto result = receiver.connectSocket();
    if (result != nimbora::MessengerReceiver::ConnectResult::Listening) {
        std::cout << (result == nimbora::MessengerReceiver::ConnectResult::InstanceRunning ? "InstanceRunning"
                                                                                           : "Failed")
                  << std::endl;
        return 0;
    }
    std::cout << "Listening" << std::endl;
    // The end of the standard input ends the listener.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    const int code = QCoreApplication::exec();
    return code;
}
