// The login kept for the automatic login at start: the account's e-mail in the settings
// ("CurrentDeviceID1", plain text) and the kind and password hash in the StoredLogin (keyring, else
// a private file). It is kept only while "RememberLogin" reads 1: the account window stores each
// successful login then, and unticking the remember box on the login page or the settings page
// deletes it.
#pragma once

#include <QString>

#include "gui/bridge/LoginCredentials.h"
#include "gui/shell/StoredLogin.h"

namespace nimbora::RememberedLogin {

// Keeps `credentials` (e-mail, password hash, social type) when "RememberLogin" reads 1, else
// removes any kept login. False when the login should have been kept (or removed) and was not, or
// when `credentials` lacks its e-mail or hash.
bool keep(StoredLogin& store, const LoginCredentials& credentials);
// Removes the kept login (the e-mail stays in the settings, for the login page); false when the
// keyring did not answer.
bool forget(StoredLogin& store);

}  // namespace nimbora::RememberedLogin
