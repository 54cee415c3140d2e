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

// The application object. Emits stopRequested, on the GUI thread, when SIGTERM or SIGHUP arrives
// or the desktop session ends (commitDataRequest); signals are taken through a pipe that a
// notifier reads, since a signal handler may do next to nothing.
class NimboraApplication : public QApplication {
    Q_OBJECT

  public:
    NimboraApplication(int& argc, char** argv) : QApplication(argc, argv) {
        connect(this, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { emit stopRequested(); });
    }

    ~NimboraApplication() override {
        if (pipe_[0] < 0) return;
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGTERM, &standard, nullptr);
        ::sigaction(SIGHUP, &standard, nullptr);
        stopPipeWriteEnd = -1;
        delete notifier_;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // From now on SIGTERM and SIGHUP are stop requests (one that arrives before the event loop
    // runs is taken by it).
    bool takeStopSignals() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return false;
        }
        notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            char bytes[16];
            while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
            }
            emit stopRequested();
        });
        stopPipeWriteEnd = pipe_[1];
        struct sigaction handler {};
        handler.sa_handler = onStopSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        return ::sigaction(SIGTERM, &handler, nullptr) == 0 && ::sigaction(SIGHUP, &handler, nullptr) == 0;
    }

  signals:
    void stopRequested();

  private:
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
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
        logError() << "Nimbora: argument " << *bad << " is no UTF-8 text; nothing was done";
        return 2;
    }
    // Before the application object, which needs a display: "--version" works without one.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).find("--version") != std::string_view::npos) return 0;
    }
    NimboraApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    logInfo() << "Current program args - " << QCoreApplication::arguments().join(QStringLiteral(" | "));
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(NimboraConstants::kAppIcon)));
    QApplication::setQuitOnLastWindowClosed(false);
    installFontSubstitutes();

    for (const QString& argument : arguments) {
        if (argument.contains(QStringLiteral("--startup"))) {
            GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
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

    std::unique_ptr<CoreApi> core = parts.core();
    auto receiver = std::make_unique<MessengerReceiver>(CommandContext{core.get(), QString()});
    QString problem;
    switch (receiver->connectSocket(&problem)) {
        case MessengerReceiver::ConnectResult::Listening:
            break;
        case MessengerReceiver::ConnectResult::InstanceRunning:
            return handOver(arguments, kept, receiver->socketPath(), *prompts) ? 0 : 1;
        case MessengerReceiver::ConnectResult::Failed:
            logWarning() << "runNimbora: the command channel cannot be opened: " << problem;
            showCritical(*prompts, QString::fromLatin1(NimboraConstants::kProductName),
                         startupText("Nimbora cannot open its command channel: %1").arg(problem));
            return 1;
    }
    if (!application.takeStopSignals()) {
        logWarning() << "runNimbora: SIGTERM and SIGHUP cannot be taken";
    }

    QCoreApplication::processEvents();
    if (!core->initialize()) {
        showCritical(*prompts, QString::fromLatin1(NimboraConstants::kProductName),
                     QStringLiteral("Failed to initialize Core Interface"));
        return 0;
    }
    QCoreApplication::processEvents();

    // The tray controller starts the login (the stored one may succeed at once).
    auto tray = std::make_unique<NimboraUI>(parts, *core, *prompts, *trayIcon, *receiver);
    TaskResponseHandler::instance()->start(QThread::InheritPriority);
    auto sender = std::make_unique<StartupArgumentSender>(kept, receiver->socketPath());
    QObject::connect(tray.get(), &NimboraUI::userLoggedIn, &application, [&sender] { sender->loggedIn(); });
    if (tray->loggedIn()) sender->loggedIn();
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [&sender] { sender->stop(); });
    QObject::connect(&application, &NimboraApplication::stopRequested, &application, [&core] {
        logInfo() << "runNimbora: stop requested; stopping the core";
        core->shutdown(true);
        QCoreApplication::exit(0);
    });

    const int result = QApplication::exec();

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
