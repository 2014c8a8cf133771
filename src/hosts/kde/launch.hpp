#pragma once
// Starting the handler of a URL's scheme from Dolphin with the desktop's startup
// notification, so that the application comes to the front: on X11 a startup id that
// the window manager ties to the click, on Wayland an activation token the compositor
// gives for the window the menu was on.
//
// GIO finds the handler and starts it with the URL byte for byte (KIO would hand it
// its own partly decoded form); a launch context of ours gives GIO the startup id,
// which it asks for only when the handler's desktop file says StartupNotify=true.
// Main thread only.

#include <functional>
#include <string>

class QWidget;

namespace tarnwick::finder::desktop::dolphin {

// Starts the handler of `url`'s scheme, with the startup notification of `window`
// (the window whose menu item was chosen; may be null). On Wayland the token is asked
// of the compositor first, so the start may come later, from the event loop. When
// there is no handler or it could not start, `failed` is called with why.
void launch_with_startup(const std::string& url, QWidget* window, std::function<void(std::string why)> failed);

}  // namespace tarnwick::finder::desktop::dolphin
