// The core facade: the one object through which the GUI starts, uses and stops the core. It holds
// no data; its methods and the free functions of CoreStart.h, CoreEntry.h, CoreCommands.h and
// CloudifyRequests.h are the core's entry functions.
#pragma once

#include <string>

namespace nimbora {

class NimboraCoreUIInterface {
  public:
    NimboraCoreUIInterface() = default;
    // Stops the core (stopCore).
    ~NimboraCoreUIInterface();

    NimboraCoreUIInterface(const NimboraCoreUIInterface&) = delete;
    NimboraCoreUIInterface& operator=(const NimboraCoreUIInterface&) = delete;

    // Moves a data folder of an older version into place (moveLegacyDataFolder), then starts the
    // core: startCore's answer. `mode` is not used.
    bool initialize(int mode);

    // Signs in with the e-mail and the password hash: kSignedIn, kSignInNoConnection or
    // kSignInRefused (core/session/ConfigStore.h). On success wakes the
    // threads waiting for a login and hands the folder list to the GUI
    // (`CoreMessage::FilesystemListChanged`).
    int signIn(const std::string& email, const std::string& passwordHash);
    // The same through a social network ("facebook", "twitter"; letter case does not count).
    int signInSocial(const std::string& accountId, const std::string& credential, const std::string& network);
    // Creates an account: a createAccount result (core/session/ConfigStore.h). Signs nobody in.
    int registerUser(const std::string& email, const std::string& password, const std::string& firstName,
                     const std::string& lastName, int question1, int question2, const std::string& answer1,
                     const std::string& answer2);
    // The bcrypt text of the password followed by the account's user uuid ("" when bcrypt fails).
    std::string hashPassword(const std::string& password, const std::string& email);
    // The share link of a path or folder uuid, "" when none can be made.
    std::string getSendThisLink(const std::string& target);
    // Unmounts the folder's drive or stops its mirror: false when its tree is not open, else
    // whether the unmount succeeded.
    bool unmount(const std::string& uuid, bool forced);
};

}  // namespace nimbora
