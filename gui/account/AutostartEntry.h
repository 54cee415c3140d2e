// The desktop's autostart entry that starts the program when the user logs in:
// "$XDG_CONFIG_HOME/autostart/nimbora.desktop" (else "~/.config/autostart/nimbora.desktop"), a
// desktop entry whose Exec runs the program, quoted, with "--startup", so that a start at login
// stays in the tray.
//
// The entry counts as present when its "[Desktop Entry]" group has a non-empty Exec and no
// "Hidden=true" (a hidden entry is one the user switched off).
//
// Threads: any; each call reads or writes the file once.
#pragma once

#include <QString>

namespace nimbora {

class AutostartEntry {
  public:
    // The entry at `path` that starts `program` (an absolute path).
    AutostartEntry(QString path, QString program);
    // The user's entry for the running program (QCoreApplication::applicationFilePath).
    AutostartEntry();

    // The user's autostart entry file, after XDG_CONFIG_HOME (a relative value is ignored).
    static QString defaultPath();
    // The Exec value that runs `program` with "--startup", escaped for a desktop entry.
    static QString execValue(const QString& program);

    const QString& path() const { return path_; }
    bool isPresent() const;
    // Writes the entry (creating its folder), replacing the file as a whole; false on failure.
    bool create() const;
    // Removes a present entry; an absent one (no file, an empty Exec, hidden) stays as it is.
    // False when a present entry could not be removed.
    bool remove() const;
    // create() when `present`, else remove().
    bool setPresent(bool present) const;

  private:
    QString path_;
    QString program_;
};

}  // namespace nimbora
