#include <gio/gio.h>

#include "workspace/file_reveal.h"

namespace velkora::workspace::file_manager_bus {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
// The bus answers its own questions at once; this only bounds a bus that has stopped answering.
constexpr int kBusTimeoutMs = 5000;
// Starting a file manager that is not running may take a while on a cold disk.
constexpr int kStartTimeoutMs = 30000;

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type,
                  int timeout_ms = kBusTimeoutMs) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                     G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
}

bool startable(GDBusConnection* bus) {
  g_autoptr(GVariant) reply = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
  if (reply == nullptr)
    return false;
  g_autofree const char** names = nullptr;
  g_variant_get(reply, "(^a&s)", &names);
  for (const char** name = names; name != nullptr && *name != nullptr; ++name) {
    if (g_strcmp0(*name, kName) == 0)
      return true;
  }
  return false;
}

// True when a program owns the name, after starting one if the bus knows how. The start is
// waited for: the bus keeps a message for a program it is starting only while its sender stays
// connected, and the show request is sent without waiting for its answer.
bool file_manager_running(GDBusConnection* bus) {
  g_autoptr(GVariant) owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kName), "(b)");
  gboolean has_owner = FALSE;
  if (owned != nullptr)
    g_variant_get(owned, "(b)", &has_owner);
  if (has_owner)
    return true;
  if (!startable(bus))
    return false;
  g_autoptr(GVariant) started =
      ask_bus(bus, "StartServiceByName", g_variant_new("(su)", kName, 0u), "(u)", kStartTimeoutMs);
  return started != nullptr;
}

}  // namespace

std::string file_uri(const std::string& absolute_path) {
  g_autofree char* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
  return uri != nullptr ? std::string(uri) : std::string();
}

bool show_item(const std::string& uri) {
  // A connection of our own: the process-wide bus connection would end the whole process
  // should the bus go away.
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr)
    return false;
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_autoptr(GDBusConnection) bus =
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
  if (bus == nullptr)
    return false;
  bool sent = false;
  if (file_manager_running(bus)) {
    g_autoptr(GDBusMessage) message =
        g_dbus_message_new_method_call(kName, kObjectPath, kName, "ShowItems");
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    g_dbus_message_set_body(message, g_variant_new("(ass)", &uris, ""));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    sent = g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                          nullptr) &&
           g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  return sent;
}

}  // namespace velkora::workspace::file_manager_bus
