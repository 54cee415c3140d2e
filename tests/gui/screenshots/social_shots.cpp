// The box of a social login that failed: its address could not be followed.
#include "gui/account/AuthSocial.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(account_social_login_failure) {
    return messageBoxShot(AuthSocial::redirectFailureMessage(QStringLiteral("facebook")));
}

}  // namespace nimbora::test
