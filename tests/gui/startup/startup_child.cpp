// The program's start with fakes, for the tests of the start (tests/gui/startup_test.cpp): runNimbora
// with a FakeCore, a FakeTrayIcon, prompts that answer from a list and a login window that logs in
// when told. One global thread pool thread, so that commands are carried out in their order.
//
// Standard output, a line each:
//   "tray <picture>|<menu texts joined by ,>|<shown or hidden>|<tooltip, line ends as \n>"
//                                  before "ready"
//   "ready"                        the login window was asked to sign in: the program runs
//   "call <FakeCore call>"         cloudifying, addSentFilesystem, shutdown; "call showUISignal()"
//   "held"                         with NIMBORA_TEST_HOLD_START=1: the core's start waits for a
//                                  line "go" on standard input
//   "page <n>"                     the login window was asked to show page n
//   "window main"                  the main window was made
//   "prompt <icon>|<title>|<text>"
//   "exit <code>"                  runNimbora returned
// Standard input, a line each: "login" (the sign-in succeeds), "exit" (the tray menu's
// "&Exit Nimbora").
// Environment: NIMBORA_TEST_TRAY=none (no system tray), NIMBORA_TEST_CORE=fails (the core does not
// start), NIMBORA_TEST_BUSY=1 (the first unforced stop is refused), NIMBORA_TEST_ANSWERS=Ok,Cancel
// (the prompts' answers in order, Ok or Cancel; none left: NoButton).
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QSocketNotifier>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "gui/shell/RunNimbora.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/RecordingParts.h"
#include "tests/support/core/QtThreadSanitizer.h"

// Under ThreadSanitizer: Qt's hand-overs (tests/support/core/QtThreadSanitizer.h).
extern "C" const char* __tsan_default_suppressions() {
    return NIMBORA_QT_TSAN_SUPPRESSIONS;
}

namespace {

using nimbora::test::FakeCore;
using nimbora::test::FakeTrayIcon;

void say(const QString& line) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString environment(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

FakeTrayIcon* trayIcon = nullptr;  // made by runNimbora through the factory, GUI thread only

QString iconName(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information:
            return QStringLiteral("Information");
        case QMessageBox::Warning:
            return QStringLiteral("Warning");
        case QMessageBox::Critical:
            return QStringLiteral("Critical");
        case QMessageBox::Question:
            return QStringLiteral("Question");
        default:
            return QStringLiteral("NoIcon");
    }
}

class AnsweringPrompts : public nimbora::UserPrompts {
  public:
    AnsweringPrompts() {
        for (const QString& name : environment("NIMBORA_TEST_ANSWERS").split(',', Qt::SkipEmptyParts)) {
            answers_.append(name == QStringLiteral("Ok") ? QMessageBox::Ok : QMessageBox::Cancel);
        }
    }
    QMessageBox::StandardButton ask(const nimbora::MessageRequest& request) override {
        say(QStringLiteral("prompt %1|%2|%3").arg(iconName(request.icon), request.title, request.text));
        return answers_.isEmpty() ? QMessageBox::NoButton : answers_.takeFirst();
    }
    QStringList choosePaths(const nimbora::FileRequest&) override { return {}; }

  private:
    QList<QMessageBox::StandardButton> answers_;
};

class CommandedLoginWindow : public nimbora::LoginWindow {
  public:
    CommandedLoginWindow() : input_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&input_, &QSocketNotifier::activated, this, &CommandedLoginWindow::readInput);
    }
    bool tryAutoLogin() override {
        QStringList menu;
        if (QMenu* const shown = trayIcon->contextMenu()) {
            for (const QAction* action : shown->actions()) menu.append(action->text());
        }
        QString toolTip = trayIcon->toolTip();
        toolTip.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        say(QStringLiteral("tray %1|%2|%3|%4")
                .arg(trayIcon->picture(), menu.join(','),
                     trayIcon->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"), toolTip));
        say(QStringLiteral("ready"));
        return true;
    }
    void showPage(int page) override { say(QStringLiteral("page %1").arg(page)); }
    void closeWindow() override {}

  private:
    void readInput() {
        char bytes[256];
        const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (count <= 0) {
            input_.setEnabled(false);
            return;
        }
        pending_.append(bytes, static_cast<qsizetype>(count));
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray command = pending_.left(end);
            pending_.remove(0, end + 1);
            if (command == "login") emit loginStatus(true);
            if (command == "exit") {
                for (QAction* action : trayIcon->contextMenu()->actions()) {
                    if (action->text() == QStringLiteral("&Exit Nimbora")) action->trigger();
                }
            }
        }
    }

    QSocketNotifier input_;
    QByteArray pending_;
};

}  // namespace

int main(int argc, char** argv) {
    nimbora::ShellParts parts;
    parts.core = [] {
        auto core = std::make_unique<FakeCore>();
        core->setAction(QStringLiteral("initialize"), [](const FakeCore::Call&) {
            QThreadPool::globalInstance()->setMaxThreadCount(1);
            if (environment("NIMBORA_TEST_HOLD_START") == QStringLiteral("1")) {
                say(QStringLiteral("held"));
                // One line, read a byte at a time: what follows it is the login window's.
                char byte = 0;
                while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
                }
            }
        });
        core->setAnswer(QStringLiteral("initialize"),
                        environment("NIMBORA_TEST_CORE") != QStringLiteral("fails"));
        if (environment("NIMBORA_TEST_BUSY") == QStringLiteral("1")) {
            core->queueAnswer(QStringLiteral("shutdown"), false);
        }
        for (const char* name : {"cloudifying", "addSentFilesystem", "shutdown"}) {
            core->setAction(QString::fromLatin1(name),
                            [](const FakeCore::Call& call) { say(QStringLiteral("call ") + call.text()); });
        }
        QObject::connect(core.get(), &nimbora::CoreApi::showUISignal,
                         [] { say(QStringLiteral("call showUISignal()")); });
        return std::unique_ptr<nimbora::CoreApi>(std::move(core));
    };
    parts.prompts = [] { return std::make_unique<AnsweringPrompts>(); };
    parts.trayIcon = [] {
        auto icon = std::make_unique<FakeTrayIcon>();
        icon->setSystemTrayAvailable(environment("NIMBORA_TEST_TRAY") != QStringLiteral("none"));
        trayIcon = icon.get();
        return std::unique_ptr<nimbora::TrayIcon>(std::move(icon));
    };
    parts.loginWindow = [](const nimbora::ShellContext&) { return std::make_unique<CommandedLoginWindow>(); };
    static nimbora::test::RecordingParts recording;
    parts.framework = [](const nimbora::ShellContext& context, nimbora::FSModel& model, QMenuBar* menuBar) {
        say(QStringLiteral("window main"));
        return recording.parts.framework(context, model, menuBar);
    };
    const int code = nimbora::runNimbora(argc, argv, parts);
    say(QStringLiteral("exit %1").arg(code));
    return code;
}
