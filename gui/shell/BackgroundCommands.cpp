/*
 * Turns a command word and its arguments into calls on the core or a message to the channel's
 * socket. startBackgroundCommand wraps them in a task for the thread pool, whose run calls
 * runBackgroundCommand there. A "This" command needs only the socket path; the others that act
 * need a core that is not null.
 */
#include "gui/shell/BackgroundCommands.h"

#include <initializer_list>
#include <utility>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/bridge/Task.h"
#include "gui/bridge/TextHelpers.h"
#include "gui/bridge/ThreadHandOver.h"
#include "gui/shell/Messenger.h"

namespace nimbora {
namespace {

bool isCommandOneOf(const QString& command, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (command == QLatin1String(word)) return true;
    }
    return false;
}

// A command of the channel carried out on a pool thread, then deleted by the pool.
class BackgroundCommandTask : public BackgroundTask {
  public:
    // The context is held by value, so the caller's copy may end before the pool reaches the task;
    // the core it points to must still live then.
    BackgroundCommandTask(CommandContext context, QString command, QStringList arguments)
        : BackgroundTask(std::move(command), std::move(arguments)), context_(std::move(context)) {}

    void run() override {
        // Comes before the task's fields are read, since another thread filled them.
        acceptHandOver(this);
        runBackgroundCommand(context_, command(), arguments());
    }

  private:
    const CommandContext context_;
};

}  // namespace

bool isShareLink(const QString& text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

void runBackgroundCommand(const CommandContext& context, const QString& command,
                          const QStringList& arguments) {
    // These words must match in exact case, unlike "-sendThis" and "-openWindow" below.
    if (isCommandOneOf(command, {"-cloudifyThis", "-syncThis", "-backupThis"})) {
        if (arguments.isEmpty()) return;
        // The path goes on unchanged: on this system "\" is a character of a name, not a
        // separator.
        const QString& path = arguments.first();
        logInfo(LogCategory::Gui) << "BackgroundTask::run " << command << " for "
                                  << (isShareLink(path) ? maskedShareLink(path) : path);
        QString resent = command;
        // "-syncThis" becomes "-sync", which the next branch carries out when the message comes
        // back, so a command is sent round only once.
        resent.remove(QLatin1String("This"));
        Messenger messenger(context.socketPath);
        messenger.send(resent, path);
        return;
    }
    if (isCommandOneOf(command, {"-cloudify", "-sync", "-backup"})) {
        if (arguments.isEmpty()) return;
        const QString& argument = arguments.first();
        if (isShareLink(argument)) {
            logInfo(LogCategory::Gui)
                << "BackgroundTask::adding sent filesystem: " << maskedShareLink(argument);
            context.core->addSentFilesystem(argument, QString());
        } else {
            logInfo(LogCategory::Gui) << "BackgroundTask::run " << command << " for " << argument;
            // The command goes along with its hyphen, as "-sync", and tells the core the folder
            // type.
            context.core->cloudifying(argument, command);
        }
        return;
    }
    if (command.compare(QLatin1String("-sendThis"), Qt::CaseInsensitive) == 0) {
        logInfo(LogCategory::Gui) << "BackgroundTask::run sendThis";
        // One argument is a path, two are a uuid and a path; with any other count nothing is asked
        // of the core.
        if (arguments.size() == 1) {
            context.core->getSendThisReqLink1(arguments.at(0));
        } else if (arguments.size() == 2) {
            context.core->getSendThisReqLink2(arguments.at(0), arguments.at(1));
        }
        return;
    }
    if (command.compare(QLatin1String("-openWindow"), Qt::CaseInsensitive) == 0) {
        context.core->emitShowUISignal();
    }
}

void startBackgroundCommand(const CommandContext& context, const QString& command,
                            const QStringList& arguments) {
    (new BackgroundCommandTask(context, command, arguments))->start();
}

}  // namespace nimbora
