/*
 * Signs the core in with credentials kept in one private text file, making the file and the
 * account together when the file is missing. signInDemoAccount drives it: read and parse the file,
 * or generate an account, write it and register it; then both ways meet at hashing the password
 * and signing in. The order matters: the secrets are on disk before the service learns of the
 * account, and a failed registration takes the file away again. Expected failures travel back as
 * text in DemoSignIn::problem, whereas a lack of random bytes throws.
 */
#include "core/facade/host/DemoAccount.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/session/ConfigStore.h"
#include "platform/files/SystemError.h"
#include "platform/shell/PrivateFile.h"

namespace nimbora {
namespace {

// The top-level name "invalid" is reserved and never resolves, so no mail to such an address can
// reach anybody.
constexpr const char* kDemoDomain = "example.invalid";
constexpr std::size_t kPasswordLength = 24;
constexpr std::size_t kAnswerLength = 16;
// Larger files are not the program's.
constexpr std::size_t kMaxFileSize = 4096;

// `count` characters drawn evenly from letters and digits.
std::string randomText(std::size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof counts the terminating zero, which must not be drawn as a character.
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62
    std::string text;
    // A round of 64 bytes yields 62 usable ones on average, so 24 characters normally take one
    // round; the loop covers the rare shortfall. Byte 247 gives 247 % 62 = 61, the last character
    // '9', while 248 to 255 are dropped.
    while (text.size() < count) {
        unsigned char bytes[64];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
        for (const unsigned char byte : bytes) {
            // 248 = 4 * 62: the bytes above it would favour the first characters.
            if (byte < 4 * kAlphabetSize && text.size() < count) text += kAlphabet[byte % kAlphabetSize];
        }
    }
    return text;
}

// Folding makes each letter twice as likely as a digit (2/62 against 1/62), so this is less even
// than randomText. Only the e-mail's local part uses it; the password and answers keep both cases.
std::string lowerRandomText(std::size_t count) {
    std::string text = randomText(count);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Refuses control characters, bytes below 0x20 and 0x7f. Bytes from 0x80 up pass, so UTF-8 text is
// accepted; the cast keeps them from counting as negative where char is signed. A file saved with
// CRLF line ends fails here, because getline leaves the '\r' in the value.
bool plainValue(const std::string& value) {
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Accepts one or two decimal digits, hence 0 to 99: "07" gives 7, while "", "-1" and "100" give
// nullopt. The length limit also rules out overflow.
std::optional<int> questionIndex(const std::string& value) {
    if (value.empty() || value.size() > 2) return std::nullopt;
    int index = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + (c - '0');
    }
    return index;
}

std::string fileProblem(const std::filesystem::path& path, const std::string& what) {
    return "The demo account file " + path.string() + " " + what;
}

// Missing is kept apart from refused because only a missing file may lead to a new account; a
// refused one ends the sign-in and is left as it is.
enum class ReadOutcome { kRead, kMissing, kRefused };

// The file's text when it is a small regular file of this user that nobody else may use.
ReadOutcome readDemoAccountFile(const std::filesystem::path& path, std::string& text, std::string& problem) {
    // Used only for the Failed case. `problem` is written only when the answer is kRefused.
    int error = 0;
    switch (readPrivateFile(path, kMaxFileSize, text, error)) {
        case PrivateFileRead::Read:
            return ReadOutcome::kRead;
        case PrivateFileRead::Missing:
            return ReadOutcome::kMissing;
        case PrivateFileRead::NotRegular:
            problem = fileProblem(path, "is not a regular file");
            break;
        case PrivateFileRead::NotPrivate:
            problem =
                fileProblem(path, "may be read or changed by other users; allow only its owner (chmod 600)");
            break;
        case PrivateFileRead::TooLarge:
            problem = fileProblem(path, "is damaged (too large)");
            break;
        case PrivateFileRead::Failed:
            problem = fileProblem(path, std::string("cannot be read: ") + systemErrorText(error));
            break;
    }
    return ReadOutcome::kRefused;
}

// Creates the file with `text`, never replacing one: false (`exists` set) when there is one.
bool createPrivateFile(const std::filesystem::path& path, const std::string& text, bool& exists,
                       std::string& problem) {
    exists = false;
    std::error_code error;
    // A failure here is not checked, since the open below then fails too and reports its own
    // reason.
    std::filesystem::create_directories(path.parent_path(), error);
    // O_EXCL makes the existence check and the creation one step, so of two simultaneous runs only
    // one creates the file. A symbolic link at this path counts as existing, even a dangling one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        exists = errno == EEXIST;
        problem = fileProblem(path, std::string("cannot be created: ") + systemErrorText(errno));
        return false;
    }
    // The fsync makes the password durable before the caller registers the account; otherwise a
    // crash could leave an account whose password is lost.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file would be read as a damaged account by the next run, so it is removed.
    if (!written) {
        ::unlink(path.c_str());
        problem = fileProblem(path, "cannot be written");
    }
    return written;
}

// Called only for codes other than kAccountCreated.
std::string registrationProblem(int code) {
    switch (code) {
        case kRegistrationNotAllowed:
            return "the service does not allow the registration";
        case kUserAlreadyExists:
            return "the service knows the e-mail already";
        case kEmailNotFound:
            return "the service refused the e-mail";
        default:
            // A negative code is none of the service's: the call gave no code to show.
            if (code < 0) return "the service could not be reached or refused the registration";
            return "the service could not be reached or refused the registration (code " +
                   std::to_string(code) + ")";
    }
}

}  // namespace

std::filesystem::path demoAccountPath() {
    return appDataFolder() / "NimboraApp" / "demo-account";
}

// The randomText calls can throw, which happens before any file or account exists, so nothing has
// to be undone.
DemoAccount makeDemoAccount() {
    DemoAccount account;
    account.email = "demo-" + lowerRandomText(16) + "@" + kDemoDomain;
    account.password = randomText(kPasswordLength);
    account.firstName = "Demo";
    account.lastName = "Account";
    account.question1 = 0;
    account.question2 = 1;
    account.answer1 = randomText(kAnswerLength);
    account.answer2 = randomText(kAnswerLength);
    return account;
}

// Values are written without escaping. That works for makeDemoAccount's values, which hold no line
// breaks or other control characters; the '#' lines are skipped by parseDemoAccount.
std::string formatDemoAccount(const DemoAccount& account) {
    std::ostringstream text;
    text << "# The demo account of this computer's Nimbora core, made by its first run.\n"
         << "# It signs in with these values; keep the file to yourself.\n"
         << "email=" << account.email << "\n"
         << "password=" << account.password << "\n"
         << "firstName=" << account.firstName << "\n"
         << "lastName=" << account.lastName << "\n"
         << "question1=" << account.question1 << "\n"
         << "question2=" << account.question2 << "\n"
         << "answer1=" << account.answer1 << "\n"
         << "answer2=" << account.answer2 << "\n";
    return text.str();
}

std::optional<DemoAccount> parseDemoAccount(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first '=' ends the key, so a value may contain more of them: "password=a=b" gives
        // "a=b". Spaces are kept on both sides.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return std::nullopt;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (!plainValue(value)) return std::nullopt;
        // emplace does not replace an existing key, so a repeated one is reported as damage
        // instead of one value winning silently.
        if (!values.emplace(std::move(key), std::move(value)).second) return std::nullopt;
    }
    DemoAccount account;
    // A missing question line keeps these defaults, while an unreadable index turns the optional
    // empty and fails the check after the loop.
    std::optional<int> q1 = 0;
    std::optional<int> q2 = 1;
    for (const auto& [key, value] : values) {
        if (key == "email") {
            account.email = value;
        } else if (key == "password") {
            account.password = value;
        } else if (key == "firstName") {
            account.firstName = value;
        } else if (key == "lastName") {
            account.lastName = value;
        } else if (key == "question1") {
            q1 = questionIndex(value);
        } else if (key == "question2") {
            q2 = questionIndex(value);
        } else if (key == "answer1") {
            account.answer1 = value;
        } else if (key == "answer2") {
            account.answer2 = value;
        } else {
            return std::nullopt;
        }
    }
    // A missing e-mail is still an empty string here and fails for want of an '@'. Names and
    // answers may be absent: an account read from a file is not registered again, and signing in
    // needs only the e-mail and password.
    if (account.email.find('@') == std::string::npos || account.password.empty() || !q1 || !q2) {
        return std::nullopt;
    }
    account.question1 = *q1;
    account.question2 = *q2;
    return account;
}

// `account` stays empty as long as the credentials have to come from `text`; only a fresh
// registration fills it directly. Each early return leaves signedIn false.
DemoSignIn signInDemoAccount(DemoAccountCalls& calls, const std::filesystem::path& path) {
    DemoSignIn result;
    std::string text;
    std::optional<DemoAccount> account;
    const ReadOutcome read = readDemoAccountFile(path, text, result.problem);
    if (read == ReadOutcome::kRefused) return result;
    if (read == ReadOutcome::kMissing) {
        DemoAccount made = makeDemoAccount();
        bool exists = false;
        if (!createPrivateFile(path, formatDemoAccount(made), exists, result.problem)) {
            if (!exists) return result;
            // Another run made it meanwhile: use that one.
            result.problem.clear();
            // The file is read anew because `text` is still empty from the first attempt; the
            // account generated above is dropped unregistered.
            if (readDemoAccountFile(path, text, result.problem) != ReadOutcome::kRead) return result;
        } else {
            // Only the run that created the file gets here, so two runs starting together do not
            // both register an account.
            const int code = calls.registerUser(made);
            // Any other code, a lost connection included, removes the file, so the next run starts
            // over with a new random e-mail instead of signing in to an account that was not
            // confirmed.
            if (code != kAccountCreated) {
                ::unlink(path.c_str());
                result.problem = "The demo account could not be registered: " + registrationProblem(code);
                return result;
            }
            // Stays true even if hashing or signing in fails below; the file is then kept and the
            // next run signs in with it.
            result.created = true;
            account = std::move(made);
        }
    }
    if (!account) {
        account = parseDemoAccount(text);
        if (!account) {
            result.problem = fileProblem(path, "is damaged; remove it to make a new demo account");
            return result;
        }
    }
    result.email = account->email;
    // The e-mail goes along because the hash depends on the account's user uuid as well as the
    // password.
    const std::string hash = calls.hashPassword(account->password, account->email);
    if (hash.empty()) {
        result.problem = "The password of the demo account in " + path.string() + " could not be hashed";
        return result;
    }
    const int code = calls.signIn(account->email, hash);
    if (code == kSignedIn) {
        result.signedIn = true;
    } else if (code == kSignInNoConnection) {
        result.problem = "The service could not be reached to sign in the demo account of " + path.string();
    } else {
        result.problem = "The service refused the demo account of " + path.string() +
                         " (is it the account of another service?)";
    }
    return result;
}

// Adapts the facade to DemoAccountCalls and runs the same steps. The adapter only borrows `core`
// and lives for this one call.
DemoSignIn signInDemoAccount(NimboraCoreUIInterface& core, const std::filesystem::path& path) {
    class FacadeCalls : public DemoAccountCalls {
      public:
        explicit FacadeCalls(NimboraCoreUIInterface& core) : core_(core) {}
        int registerUser(const DemoAccount& account) override {
            return core_.registerUser(account.email, account.password, account.firstName, account.lastName,
                                      account.question1, account.question2, account.answer1, account.answer2);
        }
        std::string hashPassword(const std::string& password, const std::string& email) override {
            return core_.hashPassword(password, email);
        }
        int signIn(const std::string& email, const std::string& passwordHash) override {
            return core_.signIn(email, passwordHash);
        }

      private:
        NimboraCoreUIInterface& core_;
    };
    FacadeCalls calls(core);
    return signInDemoAccount(calls, path);
}

}  // namespace nimbora
