// The account window over the program's own core, run by tests/gui/account/account_service_test.cpp
// as a process of its own against the local service: it starts the core (CoreInterface), makes the
// program's account window (createLoginWindow), asks it for the automatic login as the tray
// controller does, and lets the test work the window's pages line by line.
//
// Standard output, a line each:
//   "started unseen=<0|1> visible=<0|1>"  the automatic login was asked for: started without
//                                          showing the window (1), or the login page is shown
//   "login <0|1>"                         the window's loginStatus
//   "prompt <title>|<text>|<informative text>"  a message box (answered with its escape button)
//   "url <address>"                       a web page the window opened in the browser
//   "state visible=<0|1> page=<index>"    the answer to "state"
//   "label <shown 0|1> <text>"            the answer to "label"
//   "done" / "missing <what>"             the answer to "type", "check", "pick" and "click"
//   "core failed"                         the core did not start (the program then ends with 1)
// Standard input, a line each (<page>: 0 login, 1 and 2 the sign-up pages):
//   "type <page> <field> <text>", "check <page> <box> <0|1>", "pick <page> <combo box> <index>",
//   "click <page> <button>", "label <page> <label>", "state", "quit" (so does the end of input).
// Environment: NIMBORA_ACCOUNT_CHILD_LOG: the file standard error goes to (the log);
// NIMBORA_ACCOUNT_CHILD_SOCIAL_BOUND_MS: how long the social-login poller waits for an answer.
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <memory>

#include "gui/account/AccountLoginWindow.h"
#include "gui/account/AuthFramework.h"
#include "gui/account/AuthSocial.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "gui/shell/ShellParts.h"
#include "tests/support/core/QtThreadSanitizer.h"

// Under ThreadSanitizer: Qt's hand-overs (tests/support/core/QtThreadSanitizer.h), and what GLib
// and libsecret do on their own threads when the keyring is reached.
extern "C" const char* __tsan_default_suppressions() {
    return NIMBORA_QT_TSAN_SUPPRESSIONS
        "called_from_lib:libQt6Network.so.6\n"
        "called_from_lib:libglib-2.0.so.0\n"
        "called_from_lib:libgio-2.0.so.0\n"
        "called_from_lib:libgobject-2.0.so.0\n"
        "mutex:libgobject-2.0.so.0\n"
        "called_from_lib:libsecret-1.so.0\n";
}

namespace {

void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Message boxes reported on the output and answered with their escape button.
class ReportingPrompts : public nimbora::UserPrompts {
  public:
    QMessageBox::StandardButton ask(const nimbora::MessageRequest& request) override {
        say(QStringLiteral("prompt %1|%2|%3").arg(request.title, request.text, request.informativeText));
        return QMessageBox::NoButton;
    }
    QStringList choosePaths(const nimbora::FileRequest&) override { return {}; }
};

// Works the account window's pages as the test says, line by line.
class PageDriver : public QObject {
  public:
    explicit PageDriver(nimbora::AuthFramework& frame)
        : frame_(frame), input_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&input_, &QSocketNotifier::activated, this, &PageDriver::readInput);
    }

  private:
    void readInput() {
        char bytes[4096];
        const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (count <= 0) {
            input_.setEnabled(false);
            QApplication::quit();
            return;
        }
        pending_.append(bytes, static_cast<qsizetype>(count));
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(end));
            pending_.remove(0, end + 1);
            run(line);
        }
    }

    template <class Widget>
    Widget* find(const QString& page, const QString& name) {
        bool ok = false;
        QWidget* const pageWidget = frame_.widget(page.toInt(&ok));
        Widget* const found = ok && pageWidget != nullptr ? pageWidget->findChild<Widget*>(name) : nullptr;
        if (found == nullptr) say(QStringLiteral("missing %1 on page %2").arg(name, page));
        return found;
    }

    void run(const QString& line) {
        const QString command = line.section(' ', 0, 0);
        const QString page = line.section(' ', 1, 1);
        const QString name = line.section(' ', 2, 2);
        const QString rest = line.section(' ', 3);
        if (command == QStringLiteral("quit")) {
            input_.setEnabled(false);
            QApplication::quit();
        } else if (command == QStringLiteral("state")) {
            say(QStringLiteral("state visible=%1 page=%2")
                    .arg(int(frame_.isVisible()))
                    .arg(frame_.currentIndex()));
        } else if (command == QStringLiteral("type")) {
            if (auto* field = find<QLineEdit>(page, name)) {
                field->setText(rest);
                say(QStringLiteral("done"));
            }
        } else if (command == QStringLiteral("check")) {
            if (auto* box = find<QAbstractButton>(page, name)) {
                if (box->isChecked() != (rest == QStringLiteral("1"))) box->click();
                say(QStringLiteral("done"));
            }
        } else if (command == QStringLiteral("pick")) {
            if (auto* box = find<QComboBox>(page, name)) {
                box->setCurrentIndex(rest.toInt());
                say(QStringLiteral("done"));
            }
        } else if (command == QStringLiteral("click")) {
            if (auto* button = find<QAbstractButton>(page, name)) {
                const bool enabled = button->isEnabled();
                button->click();
                say(enabled ? QStringLiteral("done") : QStringLiteral("missing enabled %1").arg(name));
            }
        } else if (command == QStringLiteral("label")) {
            if (auto* label = find<QLabel>(page, name)) {
                say(QStringLiteral("label %1 %2")
                        .arg(int(label->isVisibleTo(label->window())))
                        .arg(label->text()));
            }
        } else {
            say(QStringLiteral("missing command %1").arg(command));
        }
    }

    nimbora::AuthFramework& frame_;
    QSocketNotifier input_;
    QByteArray pending_;
};

void logToFile() {
    const QByteArray path = qgetenv("NIMBORA_ACCOUNT_CHILD_LOG");
    if (path.isEmpty()) return;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    logToFile();
    QApplication application(argc, argv);
    // As in the program: the account window closing (after a login) does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    nimbora::CoreInterface& core = *nimbora::CoreInterface::instance();
    if (!core.initialize()) {
        say(QStringLiteral("core failed"));
        return 1;
    }
    ReportingPrompts prompts;
    const nimbora::ShellContext context{
        core, prompts, nimbora::CommandContext{&core, QString()},
        [](const QUrl& url) { say(QStringLiteral("url ") + url.toString(QUrl::FullyEncoded)); }};
    std::unique_ptr<nimbora::LoginWindow> window = nimbora::createLoginWindow(context);
    auto* const account = dynamic_cast<nimbora::AccountLoginWindow*>(window.get());
    nimbora::AuthFramework* const frame = account != nullptr ? &account->window() : nullptr;
    if (frame == nullptr) {
        say(QStringLiteral("missing account window"));
        return 1;
    }
    QObject::connect(window.get(), &nimbora::LoginWindow::loginStatus,
                     [](bool loggedIn) { say(QStringLiteral("login %1").arg(int(loggedIn))); });
    bool boundOk = false;
    const int bound = qEnvironmentVariableIntValue("NIMBORA_ACCOUNT_CHILD_SOCIAL_BOUND_MS", &boundOk);
    if (boundOk) frame->socialPoller().setGiveUpAfter(std::chrono::milliseconds(bound));
    PageDriver driver(*frame);
    // The thread that turns the core's task results into signals, started as the program starts it.
    nimbora::TaskResponseHandler::instance()->start(QThread::InheritPriority);

    // As the tray controller asks: the automatic login, else the login page.
    const bool unseen = window->tryAutoLogin();
    if (!unseen) window->showPage(nimbora::LoginWindow::LoginPage);
    say(QStringLiteral("started unseen=%1 visible=%2").arg(int(unseen)).arg(int(frame->isVisible())));

    const int status = application.exec();
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
    core.shutdown(true);
    return status;
}
