// The data of one registration, from the registration screens through the current user to a
// sign-in task. Its first three fields mean what those of LoginCredentials mean.
#pragma once

#include <QString>

namespace nimbora {

struct RegistrationInfo {
    QString email;
    QString password;    // as typed
    QString socialType;  // empty for an e-mail registration
    QString firstName;
    QString lastName;
    int question1 = 0;  // the numbers of the two security questions chosen, as the service counts them
    int question2 = 0;
    QString answer1;
    QString answer2;
};

}  // namespace nimbora
