// Privacy of the main window: exclusion from screen capture, and the blackout shield, a
// borderless black window that stays behind the main window, covers exactly its frame and lets
// the pointer through, so that a capture shows black where the application is.

#include "shell/window_privacy.h"

#include "shell/command_routes.h"
#include "shell/window_host.h"

namespace velkora {
namespace {

WindowHost& main_window_host(CommandContext& ctx) {
  WindowHost* host = ctx.app.windows();
  if (host == nullptr || !host->has_window(kMainWindow))
    throw CommandError("no main window");
  return *host;
}

// Keeps the shield on the main window's frame. Registered on the main window with each new
// shield; it does nothing while no shield exists.
WindowEventHandler shield_follower(WindowHost& host) {
  return [&host](const WindowEvent& event) {
    try {
      if (!host.has_window(kBlackoutShield))
        return;
      switch (event.kind) {
        case WindowEvent::Kind::Moved:
          host.set_position(kBlackoutShield, event.position);
          break;
        case WindowEvent::Kind::Resized:
          host.set_size(kBlackoutShield, event.size);
          break;
        case WindowEvent::Kind::Destroyed:
          // Nothing could close a shield left without its window: it takes no input.
          host.close(kBlackoutShield);
          break;
        default:
          break;
      }
    } catch (const std::exception&) {
      // Following is best effort.
    }
  };
}

Answer set_blackout_shield(const Args& args, CommandContext& ctx) {
  const bool enabled = args.get<bool>("enabled");
  WindowHost* windows = ctx.app.windows();
  if (!enabled) {
    if (windows != nullptr && windows->has_window(kBlackoutShield))
      windows->close(kBlackoutShield);
    return Answer::null();
  }
  if (windows != nullptr && windows->has_window(kBlackoutShield))
    return Answer::null();
  WindowHost& host = main_window_host(ctx);
  WindowSpec shield;
  shield.label = std::string(kBlackoutShield);
  shield.page = "blackout.html";
  shield.title = "";
  shield.physical_position = host.outer_position(kMainWindow);
  shield.physical_size = host.outer_size(kMainWindow);
  shield.decorations = false;
  shield.resizable = false;
  shield.focused = false;
  shield.visible = true;
  host.create_window(shield);
  try {
    host.set_ignore_cursor_events(kBlackoutShield, true);
  } catch (const std::exception&) {
  }
  try {
    host.set_focus(kMainWindow);
  } catch (const std::exception&) {
  }
  host.on_window_event(kMainWindow, shield_follower(host));
  return Answer::null();
}

Answer set_content_protection(const Args& args, CommandContext& ctx) {
  const bool enabled = args.get<bool>("enabled");
  main_window_host(ctx).set_content_protection(kMainWindow, enabled);
  return Answer::null();
}

}  // namespace

void register_window_privacy_commands(CommandTable& table) {
  table.add("set_content_protection", CommandKind::Async, set_content_protection);
  table.add("set_blackout_shield", CommandKind::Window, set_blackout_shield);
}

}  // namespace velkora
