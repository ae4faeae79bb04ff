#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"

namespace velkora::desktop {

// The schemes of the desktop layer and the one origin of the application's pages.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";

// The name of the offline store's scheme, which the media server also serves.
inline constexpr std::string_view kStoreScheme = "velkora";

// A raw answer of at least this many bytes, to a request that accepts text/uri-list, is held
// by the loopback media server, and the bridge answers its one-time URL as text of that type;
// the page fetches the bytes from there. A web view reads custom-scheme bodies 8 KiB at a
// time, each piece a turn of the main loop and a message to the web process, while its own
// HTTP loads take far larger pieces: from about 1 MiB on, the second request costs less
// than the pieces it saves.
inline constexpr size_t kHeldAnswerMinBytes = size_t{1} << 20;
inline constexpr std::string_view kHeldAnswerContentType = "text/uri-list";

// True when the request's Accept header names the held answer's type.
bool accepts_held_answer(std::optional<std::string_view> accept);

// True for a URL of the application's own pages ("app://localhost/…").
bool is_page_url(std::string_view url);

// True when a page request may reach the core: the web view shows one of the application's
// pages in its top frame, and the request's Origin is the page origin.
bool bridge_caller_allowed(std::string_view top_frame_uri, std::optional<std::string_view> origin);

// Decodes %XX escapes; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The command name of an ipc URL path ("/plugin%3Aevent%7Cready" -> "plugin:event|ready").
std::optional<std::string> command_name_from_path(std::string_view path);

// A request body as the dispatcher takes it: a body sent as application/octet-stream, or one
// that is not JSON, is a raw byte payload; anything else is the JSON arguments.
Payload read_payload(std::string body, std::optional<std::string_view> content_type);

// How an answer travels back: its HTTP status and content type.
int answer_status(const Answer& answer);
std::string_view answer_content_type(const Answer& answer);

}  // namespace velkora::desktop
