// The commands of the local command channel, carried out away from the GUI thread: each becomes
// one BackgroundTask on Qt's global thread pool, which turns it into calls on the core.
//
//   "-cloudifyThis", "-syncThis", "-backupThis" (a path or share link): sent once through the
//       channel to this running instance as "-cloudify", "-sync", "-backup", byte for byte;
//   "-cloudify", "-sync", "-backup": a share link ("http://", "https://", any case) adds the
//       shared folder, a path is cloudified as that folder type on the pool thread;
//   "-sendThis" (any case; a path, or a uuid and a path): asks for a share link;
//   "-openWindow" (any case): CoreApi::showUISignal.
// Anything else does nothing.
#pragma once

#include <QString>
#include <QStringList>

namespace nimbora {

class CoreApi;

// Where a command's work goes: the core, and the channel's socket that the "This" commands are
// sent through.
struct CommandContext {
    CoreApi* core = nullptr;
    QString socketPath;
};

// True when `text` begins with "http://" or "https://" in any case: a share link, which the
// "-cloudify" commands add as a shared folder instead of cloudifying it as a path.
bool isShareLink(const QString& text);

// Carries out one command on the calling thread.
void runBackgroundCommand(const CommandContext& context, const QString& command,
                          const QStringList& arguments);

// Starts one command as a BackgroundTask on the global thread pool and returns at once.
void startBackgroundCommand(const CommandContext& context, const QString& command,
                            const QStringList& arguments);

}  // namespace nimbora
