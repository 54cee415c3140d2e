#include "gui/shell/RunNimbora.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTranslator>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "gui/bridge/GuiLog.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "gui/shell/FontSubstitutes.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/Messenger.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/NimboraUI.h"
#include "gui/shell/StartupArgumentSender.h"

namespace nimbora {
namespace {

// The write end of the pipe through which the signal handler wakes the GUI thread; -1 without.
volatile sig_atomic_t stopPipeWriteEnd = -1;

void onStopSignal(int signalNumber) {
    const int savedErrno = errno;
    const char byte = static_cast<char>(signalNumber);
    if (stopPipeWriteEnd >= 0) (void)!::write(stopPipeWriteEnd, &byte, 1);
    errno = savedErrno;
}

// SIGTERM and SIGHUP as stop requests, from the moment this is made (before the application
// object): the handler writes a byte into a pipe, which the application reads once it exists.
// Made and destroyed on the main thread; restores the default handling when it goes.
class StopSignalPipe {
  public:
    StopSignalPipe() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            logWarning(LogCategory::Gui) << "runNimbora: SIGTERM and SIGHUP cannot be taken (no pipe)";
            return;
        }
        stopPipeWriteEnd = pipe_[1];
        struct sigaction handler {};
        handler.sa_handler = onStopSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        if (::sigaction(SIGTERM, &handler, nullptr) != 0 || ::sigaction(SIGHUP, &handler, nullptr) != 0) {
            logWarning(LogCategory::Gui) << "runNimbora: SIGTERM and SIGHUP cannot be taken";
        }
    }
    ~StopSignalPipe() {
        if (pipe_[0] < 0) return;
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGTERM, &standard, nullptr);
        ::sigaction(SIGHUP, &standard, nullptr);
        stopPipeWriteEnd = -1;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    StopSignalPipe(const StopSignalPipe&) = delete;
    StopSignalPipe& operator=(const StopSignalPipe&) = delete;

    // The end to read; -1 without a pipe.
    int readEnd() const { return pipe_[0]; }

  private:
    int pipe_[2] = {-1, -1};
};

// The application object. A stop request (a byte in the stop pipe, or the end of the desktop
// session: commitDataRequest) is kept as pending and emitted as stopRequested, on the GUI thread,
// whenever events are processed: during the start too, whose steps ask stopPending().
class NimboraApplication : public QApplication {
    Q_OBJECT

  public:
    NimboraApplication(int& argc, char** argv, const StopSignalPipe& stopSignals) : QApplication(argc, argv) {
        connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { requestStop(); });
        const int readEnd = stopSignals.readEnd();
        if (readEnd < 0) return;
        auto* notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, readEnd] {
            char bytes[16];
            while (::read(readEnd, bytes, sizeof bytes) > 0) {
            }
            requestStop();
        });
    }

    // Whether a stop was requested (one still in the pipe counts once events were processed).
    bool stopPending() const { return stopPending_; }

  signals:
    void stopRequested();

  private:
    void requestStop() {
        stopPending_ = true;
        emit stopRequested();
    }

    bool stopPending_ = false;
};

// While the application object is made: a platform that cannot start (a display that cannot be
// reached, no platform plugin) ends the program with 1, "no desktop", instead of an abort.
class NoDesktopExit {
  public:
    NoDesktopExit() { previous_ = qInstallMessageHandler(&NoDesktopExit::handle); }
    ~NoDesktopExit() { qInstallMessageHandler(previous_); }
    NoDesktopExit(const NoDesktopExit&) = delete;
    NoDesktopExit& operator=(const NoDesktopExit&) = delete;

  private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type != QtFatalMsg) {
            if (previous_ != nullptr) {
                previous_(type, context, message);
            } else {
                logWarning(LogCategory::Gui) << "Nimbora: " << message.toStdString();
            }
            return;
        }
        logError(LogCategory::Gui) << "Nimbora: no desktop to run on: " << message.toStdString();
        std::fflush(nullptr);
        ::_exit(1);
    }

    static inline QtMessageHandler previous_ = nullptr;
};

QString startupText(const char* text) {
    return QCoreApplication::translate("runNimbora", text);
}

void showCritical(UserPrompts& prompts, const QString& title, const QString& text) {
    MessageRequest box;
    box.icon = QMessageBox::Critical;
    box.title = title;
    box.text = text;
    box.buttons = QMessageBox::Ok;
    prompts.ask(box);
}

// The index of the first argument after the program's path that is no UTF-8 text.
std::optional<int> firstNonUtf8Argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder.decode(QByteArrayView(argv[i]));
        if (decoder.hasError()) return i;
    }
    return std::nullopt;
}

// The translators' files: Qt's own from Qt's folder, the program's from its data folder
// ("nimbora/translations" in the data folders of XDG_DATA_HOME and XDG_DATA_DIRS). A missing file
// leaves the texts untranslated.
void loadTranslations(QTranslator& qtTexts, QTranslator& programTexts) {
    const QString locale = QLocale::system().name();
    if (qtTexts.load(QStringLiteral("qt_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qtTexts);
    }
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        if (programTexts.load(QStringLiteral("nimbora_") + locale,
                              folder + QStringLiteral("/nimbora/translations"))) {
            QCoreApplication::installTranslator(&programTexts);
            break;
        }
    }
}

// A second start: the kept arguments (each a "-cloudify"), or without any argument the request to
// show the window, to the running instance ("--startup" alone hands nothing over: a start at login
// shows no window). False, after saying why, when it did not take one.
bool handOver(const QStringList& arguments, const QStringList& kept, const QString& socketPath,
              UserPrompts& prompts) {
    Messenger messenger(socketPath);
    const QString product = QString::fromLatin1(NimboraConstants::kProductName);
    if (arguments.isEmpty()) {
        if (messenger.send(QStringLiteral("-openWindow"), QString())) return true;
        showCritical(prompts, product,
                     startupText("Nimbora is already running, but it did not take the request to show its "
                                 "window."));
        return false;
    }
    for (const QString& argument : kept) {
        if (messenger.send(QStringLiteral("-cloudify"), argument)) continue;
        showCritical(prompts, product,
                     startupText("Nimbora is already running, but it did not take \"%1\".").arg(argument));
        return false;
    }
    return true;
}

}  // namespace

int runNimbora(int argc, char** argv, const ShellParts& parts) {
    if (const std::optional<int> bad = firstNonUtf8Argument(argc, argv)) {
        logError(LogCategory::Gui) << "Nimbora: argument " << *bad << " is no UTF-8 text; nothing was done";
        return 2;
    }
    // Before the application object, which needs a display: "--version" works without one.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).find("--version") != std::string_view::npos) return 0;
    }
    const StopSignalPipe stopSignals;
    std::optional<NoDesktopExit> noDesktopExit(std::in_place);
    NimboraApplication application(argc, argv, stopSignals);
    noDesktopExit.reset();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    logInfo(LogCategory::Gui) << "Current program args - "
                              << QCoreApplication::arguments().join(QStringLiteral(" | "));
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(NimboraConstants::kAppIcon)));
    QApplication::setQuitOnLastWindowClosed(false);
    installFontSubstitutes();

    bool atLogin = false;
    for (const QString& argument : arguments) {
        if (argument.contains(QStringLiteral("--startup"))) {
            GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
            atLogin = true;
        }
    }
    QStringList kept = arguments;
    kept.removeAll(QStringLiteral("--startup"));

    std::unique_ptr<UserPrompts> prompts = parts.prompts();
    std::unique_ptr<TrayIcon> trayIcon = parts.trayIcon();
    if (!trayIcon->isSystemTrayAvailable()) {
        showCritical(*prompts, startupText("Systray"), startupText("No system tray available"));
        return 1;
    }

    QTranslator qtTexts;
    QTranslator programTexts;
    loadTranslations(qtTexts, programTexts);
    QCoreApplication::processEvents();

    std::shared_ptr<CoreApi> core = parts.core();
    auto receiver = std::make_unique<MessengerReceiver>(CommandContext{core.get(), QString()});
    QString problem;
    switch (receiver->connectSocket(&problem)) {
        case MessengerReceiver::ConnectResult::Listening:
            break;
        case MessengerReceiver::ConnectResult::InstanceRunning:
            return handOver(arguments, kept, receiver->socketPath(), *prompts) ? 0 : 1;
        case MessengerReceiver::ConnectResult::Failed:
            logWarning(LogCategory::Gui) << "runNimbora: the command channel cannot be opened: " << problem;
            showCritical(*prompts, QString::fromLatin1(NimboraConstants::kProductName),
                         startupText("Nimbora cannot open its command channel: %1").arg(problem));
            return 1;
    }
    // This start runs: one that is not the start at login clears what an earlier run left (a
    // logout or a crash ends a run without the tray's Exit, which clears it too).
    if (!atLogin) GuiSettings::remove(QString::fromLatin1(NimboraConstants::kIsStartUp));

    QCoreApplication::processEvents();
    if (application.stopPending()) {
        logInfo(LogCategory::Gui) << "runNimbora: stop requested during the start; nothing was started";
        return 0;
    }
    if (!core->initialize()) {
        showCritical(*prompts, QString::fromLatin1(NimboraConstants::kProductName),
                     QStringLiteral("Failed to initialize Core Interface"));
        return 0;
    }
    const auto stopCore = [&core] {
        logInfo(LogCategory::Gui) << "runNimbora: stop requested; stopping the core";
        core->shutdown(true);
    };
    QCoreApplication::processEvents();
    if (application.stopPending()) {
        stopCore();
        QThreadPool::globalInstance()->waitForDone();
        return 0;
    }

    // The tray controller starts the login (the stored one may succeed at once).
    auto tray = std::make_unique<NimboraUI>(parts, *core, *prompts, *trayIcon, *receiver);
    TaskResponseHandler::instance()->start(QThread::InheritPriority);
    auto sender = std::make_unique<StartupArgumentSender>(kept, receiver->socketPath());
    QObject::connect(tray.get(), &NimboraUI::userLoggedIn, &application, [&sender] { sender->loggedIn(); });
    if (tray->loggedIn()) sender->loggedIn();
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [&sender] { sender->stop(); });
    // A stop taken while the tray controller started (a stored login may wait for the keyring) is
    // carried out here; a later one, or one still in the pipe, by the event loop.
    int result = 0;
    if (application.stopPending()) {
        stopCore();
    } else {
        QObject::connect(&application, &NimboraApplication::stopRequested, &application, [&stopCore] {
            stopCore();
            QCoreApplication::exit(0);
        });
        result = QApplication::exec();
    }

    sender->stop();
    sender->join();
    sender.reset();
    tray.reset();
    trayIcon.reset();
    receiver.reset();
    // The commands still running use the core.
    QThreadPool::globalInstance()->waitForDone();
    core.reset();
    prompts.reset();
    return result;
}

}  // namespace nimbora

#include "RunNimbora.moc"
