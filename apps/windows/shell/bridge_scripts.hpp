#pragma once
// The page's side of the command bridge, injected into the main frame of window "main" before any page
// script runs. Two scripts: one in the page's own script world that defines window.__TESKAL_BRIDGE__, and
// one in a private world that alone can reach the program's message handler. They talk through DOM events
// carrying JSON text; frames other than the main frame never get the private script, and script of the page
// (or of anything it loads) cannot run in the private world.

#include <string>
#include <string_view>

namespace teskal::ui::shell {

// The private script world and the message handler registered in it.
inline constexpr std::string_view kBridgeWorld = "teskal-bridge";
inline constexpr std::string_view kBridgeHandler = "teskal";

// DOM events between the two worlds; each carries one JSON text.
inline constexpr std::string_view kCallEvent = "teskal-bridge:call";    // {"id","kind","cmd","args"}
inline constexpr std::string_view kReplyEvent = "teskal-bridge:reply";  // {"id","ok","value"|"error"}
inline constexpr std::string_view kPushEvent = "teskal-bridge:event";   // {"event","payload"}

// The script of the page's world.
std::string page_world_script();
// The script of the private world; it forwards calls only from a top-level document of `origin`.
std::string bridge_world_script(std::string_view origin);
// A script of the private world that reports the page's first paint to the handler `handler` (test builds).
std::string first_paint_script(std::string_view handler);
// The body of the function that delivers one event (argument "detail", a JSON text) in the private world.
std::string_view push_event_function();

}  // namespace teskal::ui::shell
