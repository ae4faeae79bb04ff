#pragma once

// Where a page in a window may go. The windows show only the application's own page: it is the
// one origin the bridge answers, so anything else loaded in its place would either break the
// page or, worse, be a foreign page in a window the user trusts.

#include <string>
#include <string_view>

namespace velkora::desktop {

enum class NavigationVerdict {
  Load,           // the application's own page (or an empty frame) loads in place
  Refuse,         // nothing happens
  OpenInBrowser,  // the window stays; the address opens in the system browser
};

// The verdict on a navigation to `uri`: in the window itself, or (`new_window`) into a new one,
// started by a user gesture (a click on a link) or by script.
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool user_gesture);

// Opens `uri` in the user's default browser; a failure is logged, not raised.
void open_in_browser(const std::string& uri);

}  // namespace velkora::desktop
