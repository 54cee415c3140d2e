// Two computers of one account against the local service over TLS: each a process of
// cloudify_computer_helper with its own home, application data and cache folders and its own
// network adapter, driven over its standard input. Shared by the tests that run two of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/session/FolderRecords.h"
#include "core/session/InitialManifests.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::two_computers {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::LocalService;
using test::SeededAccount;
using test::TempDir;

inline constexpr auto kPatience = 30s;  // many times what a round trip takes, for sanitizer builds

class Computer {
  public:
    // `extra` entries ("NAME=value") are added to the helper's environment.
    Computer(const LocalService& service, const TempDir& root, const std::string& name,
             const std::string& adapterHex, const SeededAccount& account,
             const std::vector<std::string>& extra = {})
        : home_((root / name / "home").string()),
          process_({NIMBORA_COMPUTER_HELPER, account.email, account.passwordHash, adapterHex},
                   ChildProcess::Stop::kEndOfInput, environment(service, root, name, home_, extra)) {}

    const std::string& home() const { return home_; }

    // Runs a command and returns every line printed until it was done.
    std::vector<std::string> run(const std::string& command) {
        process_.writeInput(command + "\n");
        const std::size_t from = log_.size();
        const std::string done = "done " + command.substr(0, command.find(' '));
        if (!waitFor([&](const std::string& line) { return line == done; }, from)) {
            ADD_FAILURE() << "no answer to " << command;
        }
        return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
    }

    // The lines of `command` that begin with `prefix`.
    std::vector<std::string> lines(const std::string& command, const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& line : run(command)) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

    // Reads until a line from `from` on satisfies `match`; false after kPatience.
    bool waitFor(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (std::size_t i = from;; ++i) {
            while (i >= log_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) return false;
                const std::optional<std::string> line = process_.readLine(left);
                if (!line) return false;
                log_.push_back(*line);
            }
            if (match(log_[i])) return true;
        }
    }
    bool waitForLine(const std::string& prefix, std::size_t from = 0) {
        return waitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, from);
    }
    std::size_t mark() const { return log_.size(); }
    // Every line read so far.
    const std::vector<std::string>& printed() const { return log_; }
    // Ends the program by the end of its input; its exit status, or -1 when it did not end.
    int finish() {
        process_.closeInput();
        const std::optional<int> status = process_.wait(kPatience);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // The first line read so far that begins with `prefix`; "" when none.
    std::string firstLine(const std::string& prefix) const {
        for (const std::string& line : log_) {
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return {};
    }

  private:
    static std::vector<std::string> environment(const LocalService& service, const TempDir& root,
                                                const std::string& name, const std::string& home,
                                                const std::vector<std::string>& extra) {
        std::vector<std::string> variables = extra;
        for (const auto& [variable, value] : service.clientEnvironment())
            variables.push_back(variable + "=" + value);
        variables.push_back("NIMBORAHOMEDIR=" + home);
        variables.push_back("HOME=" + home);
        variables.push_back("APPDATA=" + (root / name / "appdata").string());
        variables.push_back("NIMBORACACHEDIR=" + (root / name / "cache").string());
        return variables;
    }

    std::string home_;
    ChildProcess process_;
    std::vector<std::string> log_;  // every line printed so far
};

// The data key of the account seedAccountWithTemplate makes.
inline const std::string kTemplateDataKey(32, '\x5a');

// An account whose configuration lists the template folder alone.
inline SeededAccount seedAccountWithTemplate(const LocalService& service) {
    NimboraDataStructures::Config config;
    NimboraDataStructures::CloudifiedFolder& folder = *config.add_cloudifiedfolders();
    folder.set_uuid(std::string(initial_manifests::kTemplateFolder.uuid));
    folder.set_owneruuid("owner");
    folder.set_description("New Folder");
    folder.set_mountpoint("%%%HOME%%%/Nimbora/New Folder");
    folder.set_nimboratime(1000);
    folder.mutable_keypair()->set_blockid("0");
    folder.mutable_keypair()->set_key("0");
    folder.mutable_keypair()->set_region(0);
    const std::string& dataKey = kTemplateDataKey;
    return service.seedAccount("two@example.com", "two computers' password hash", hexEncodeString(dataKey),
                               encryptString(dataKey, model::serializeMessage(config), kRecordCompress));
}

// A local service (keep-alives every 0.5 s) with an account whose configuration lists the
// template folder alone, and a temporary folder for the account's computers.
struct TemplateAccount {
    explicit TemplateAccount(const std::string& rootName)
        : root(rootName),
          account(seedAccountWithTemplate(service)),
          folder(templateFolderUuid(account.uuid)) {}

    LocalService service{test::singleProcessArguments({"--alive-interval", "0.5"})};
    const TempDir root;
    const SeededAccount account;
    const std::string folder;
};

// Polls `command` until its lines with `prefix` are `expected`.
inline bool eventually(Computer& computer, const std::string& command, const std::string& prefix,
                       const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (computer.lines(command, prefix) != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Polls `check` until it holds; false after kPatience.
inline bool eventually(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The computer's tree of `uuid` lists `path`.
inline bool lists(Computer& computer, const std::string& uuid, const std::string& path) {
    for (const std::string& line : computer.lines("list " + uuid, "entry ")) {
        if (line.rfind("entry " + path + " ", 0) == 0) return true;
    }
    return false;
}

// The content of `path`; empty when it cannot be read (not yet written).
inline std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the template folder's record and opens it.
inline void openTemplate(Computer& computer, const std::string& folder) {
    EXPECT_TRUE(eventually([&] { return !computer.lines("records", "record " + folder).empty(); }));
    const std::vector<std::string> opened = computer.lines("open " + folder, "opened ");
    EXPECT_TRUE(opened.size() == 1 && opened[0].rfind("opened " + folder + " 1 ", 0) == 0);
}

}  // namespace nimbora::two_computers
