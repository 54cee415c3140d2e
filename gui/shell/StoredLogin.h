// The login the program keeps for its automatic login and the web portal's hand-over: one kind
// character ("0" e-mail login, "1" facebook, "2" twitter) and the password hash that
// CoreApi::hashPassword gave. It is kept in the desktop's keyring (the Secret Service, through
// QtKeychain, never in its plain-text fallback). When no keyring answers, it is kept in the file
// "$XDG_CONFIG_HOME/nimbora/stored-login" (else "~/.config/nimbora/stored-login"), mode 0600 in a
// folder of mode 0700, replaced as a whole by a rename. A file there that others may read, or that
// is not the user's, is removed unused.
//
// The settings key "CurrentDeviceID6" of older versions (the same text under the settings cipher's
// current key) is never written: one found is moved into the store and removed from the settings.
//
// Every call waits for the keyring for at most the wait given at construction, running a local
// event loop (user input excluded), so it is usable on the GUI thread and on no other.
#pragma once

#include <QChar>
#include <QString>
#include <chrono>
#include <optional>

namespace nimbora {

class StoredLogin {
  public:
    struct Login {
        QChar kind;  // '0' e-mail login, '1' facebook, '2' twitter
        QString passwordHash;

        bool operator==(const Login&) const = default;
    };

    static constexpr std::chrono::milliseconds kDefaultKeyringWait{5000};

    explicit StoredLogin(std::chrono::milliseconds keyringWait = kDefaultKeyringWait);

    StoredLogin(const StoredLogin&) = delete;
    StoredLogin& operator=(const StoredLogin&) = delete;

    // The stored login, or nullopt when none is stored or it cannot be read.
    std::optional<Login> read();
    // Replaces the stored login; false when neither the keyring nor the file took it.
    bool write(const Login& login);
    // Removes the stored login from the keyring, the file and the settings; false when the keyring
    // did not answer, so that a login it holds may remain.
    bool clear();

    // The file used without a keyring.
    static QString filePath();

    // The kind of a login's social type: '1' "facebook", '2' "twitter", '0' anything else (an
    // e-mail login).
    static QChar kindOf(const QString& socialType);
    // The social type of a kind: "facebook" for '1', "twitter" for '2', else empty.
    static QString socialTypeOf(QChar kind);

  private:
    enum class Keyring { Unknown, Answers, Silent };

    std::optional<QString> readKeyring();
    bool writeKeyring(const QString& text);
    bool clearKeyring();
    bool writeStore(const QString& text);
    void moveOldSetting();

    std::chrono::milliseconds keyringWait_;
    // Whether the keyring answered this object's last call; once Silent, it is not asked again,
    // so that a missing keyring costs one wait per object at most.
    Keyring keyring_ = Keyring::Unknown;
};

}  // namespace nimbora
