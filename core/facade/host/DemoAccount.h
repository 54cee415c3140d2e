// The demo account of a program that runs the core without a login screen (nimbora-core, the
// tray program's trial start): made on the service by the first run with random secrets, kept in
// "<application data>/NimboraApp/demo-account" (mode 0600, never overwritten) and signed in with
// by every later run. The file holds the password in the clear because signing in needs it; the
// password is never printed or logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbora {

class NimboraCoreUIInterface;

struct DemoAccount {
    std::string email;
    std::string password;
    std::string firstName;
    std::string lastName;
    int question1 = 0;
    int question2 = 1;
    std::string answer1;
    std::string answer2;
};

// "<application data>/NimboraApp/demo-account" (core/runtime/CoreFolders.h).
std::filesystem::path demoAccountPath();

// A new account with random secrets: an e-mail under the reserved domain "example.invalid", a
// 24-character password and two answers. Throws std::runtime_error when no random bytes can be had.
DemoAccount makeDemoAccount();

// The file's text and back. parseDemoAccount answers nullopt for a damaged text: a line that is
// no "key=value", an unknown or repeated key, a missing e-mail or password, a question index
// that is no small number.
std::string formatDemoAccount(const DemoAccount& account);
std::optional<DemoAccount> parseDemoAccount(const std::string& text);

struct DemoSignIn {
    bool signedIn = false;
    bool created = false;  // this run registered the account
    std::string email;
    std::string problem;  // why not, naming the file where the file is the cause
};

// The three account calls the demo sign-in makes on a started core, answering the core's codes
// (core/session/ConfigStore.h). The facade object answers them directly; a program that reaches
// the core through another door (the GUI's bridge) answers them through that door.
class DemoAccountCalls {
  public:
    virtual ~DemoAccountCalls() = default;
    // A createAccount result (kAccountCreated, ...).
    virtual int registerUser(const DemoAccount& account) = 0;
    // The password's hash for signIn; "" when it cannot be made.
    virtual std::string hashPassword(const std::string& password, const std::string& email) = 0;
    // kSignedIn, kSignInNoConnection or kSignInRefused.
    virtual int signIn(const std::string& email, const std::string& passwordHash) = 0;
};

// Signs the core in with the demo account of `path`, registering it first when the file does not
// exist: the file is created (exclusively, mode 0600) before the registration and removed again
// when the service refuses it. Refused: a file that is no regular file of this user or that its
// group or others may read or write, a damaged file, a refused sign-in. The core must be started.
DemoSignIn signInDemoAccount(DemoAccountCalls& calls, const std::filesystem::path& path);
// The same through the facade object's account calls.
DemoSignIn signInDemoAccount(NimboraCoreUIInterface& core, const std::filesystem::path& path);

}  // namespace nimbora
