// What the account window's pages share: the marks beside their fields, the animation of a busy
// page and the shortest password they take.
#pragma once

namespace nimbora::AuthPage {

inline constexpr char kCheckMark[] = ":images/markCheck.png";
inline constexpr char kFailMark[] = ":images/markFail.png";
inline constexpr char kLoadingAnimation[] = ":/authAssets/loading.gif";
inline constexpr int kMinimumPasswordLength = 6;

}  // namespace nimbora::AuthPage
