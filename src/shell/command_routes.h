/*
 * Declares the registration functions through which features put their commands into a
 * CommandTable, and which command_table() calls one after another while it builds the table.
 * Registration has to be finished by then, since callers get only a const table. Adding a name
 * twice replaces the earlier row, so names must be unique across these functions.
 */
#pragma once

#include "shell/dispatcher.h"

namespace velkora {

// Each feature adds its rows to the routing table.
void register_shell_commands(CommandTable& table);
// Declaring a function here is not enough: its commands become reachable only once command_table()
// calls it.
void register_window_privacy_commands(CommandTable& table);
void register_trace_commands(CommandTable& table);
// Adds a Sync row, so reading the system files does not hold up the thread that delivers requests.
void register_system_stats_commands(CommandTable& table);
void register_export_job_commands(CommandTable& table);
void register_media_tools_commands(CommandTable& table);
void register_render_edit_commands(CommandTable& table);
void register_media_probe_commands(CommandTable& table);
void register_media_scripts_commands(CommandTable& table);
void register_media_transcode_commands(CommandTable& table);
void register_audio_window_commands(CommandTable& table);
void register_multicam_local_commands(CommandTable& table);
void register_media_delivery_commands(CommandTable& table);
void register_mp4_timecode_commands(CommandTable& table);
void register_multicam_render_commands(CommandTable& table);
void register_text_transfer_commands(CommandTable& table);
void register_qrv_request_commands(CommandTable& table);
void register_upload_file_commands(CommandTable& table);
void register_s3_put_parts_commands(CommandTable& table);
void register_remote_probe_commands(CommandTable& table);
void register_media_listing_commands(CommandTable& table);
void register_rushes_commands(CommandTable& table);
void register_relink_commands(CommandTable& table);
// Its save, read and delete rows are Sync, so a read that arrives after a save runs once that save
// has finished.
void register_page_secret_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_cache_purge_commands(CommandTable& table);
void register_local_file_commands(CommandTable& table);
void register_reveal_commands(CommandTable& table);
void register_save_download_commands(CommandTable& table);
void register_auth0_exchange_commands(CommandTable& table);
void register_auth0_loopback_commands(CommandTable& table);
void register_ask_velkora_key_commands(CommandTable& table);
void register_ask_velkora_session_commands(CommandTable& table);
void register_ask_velkora_host_call_commands(CommandTable& table);
void register_ask_velkora_turn_commands(CommandTable& table);
void register_transcript_search_commands(CommandTable& table);
void register_flow_capture_commands(CommandTable& table);
void register_secure_store_commands(CommandTable& table);

}  // namespace velkora
