// Signs in from a process of its own, as the program does after a start: looks the user uuid up
// by e-mail, hashes the password with it and calls ConfigStore::signIn. The connections go to the
// API host that the environment names. Prints what the sign-in left:
//
//   result <n>
//   datakey <hex of the data key>
//   secret <challenge secret>
//   call <one line per call of the account configuration>
//   end
//
// Usage: session_sign_in_helper <e-mail> <password>
#include <cstdio>
#include <memory>
#include <string>

#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "tests/session/RecordingAccountConfig.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <e-mail> <password>\n", argv[0]);
        return 2;
    }
    const std::string email = argv[1];
    const std::string password = argv[2];
    nimbora::ConfigStore& store = *nimbora::SafeSingleton<nimbora::ConfigStore>::instance();
    const auto recording = std::make_shared<nimbora::test::RecordingAccountConfig>();
    store.setAccountConfigOperations(recording);

    std::string userUuid;
    {
        nimbora::ServerConnectionLease lease;
        nimbora::ServerConnection& connection = *lease.get();
        const bool found = connection.connect() && connection.getUserUuid(email, userUuid);
        connection.close();
        if (!found) {
            std::fprintf(stderr, "no user uuid for the e-mail\n");
            return 1;
        }
    }
    const int result = store.signIn(email, nimbora::bcryptWithFixedSalt(password + userUuid), "");
    std::printf("result %d\n", result);
    std::printf("datakey %s\n", nimbora::hexEncodeString(store.getDataKey()).c_str());
    std::printf("secret %s\n", store.getChallengeSecret().c_str());
    for (const std::string& call : recording->calls()) std::printf("call %s\n", call.c_str());
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
