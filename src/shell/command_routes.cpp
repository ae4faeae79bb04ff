/*
 * Builds the application's routing table by passing one CommandTable to each feature's
 * registration function in turn. The table is built on the first call of command_table() and
 * handed out as const afterwards, so dispatching threads can look rows up without a lock.
 */
#include "shell/command_routes.h"

namespace velkora {

void register_shell_commands(CommandTable& table) {
  // The row only answers null; as a Window command it replies before dispatch_command returns.
  table.add("open_devtools", CommandKind::Window,
            [](const Args&, CommandContext&) { return Answer::null(); });
}

const CommandTable& command_table() {
  // A static local is initialised once even when several threads make the first call together. The
  // table is never deleted, because queued jobs keep raw pointers to its rows and may still run
  // while the process exits.
  static const CommandTable* table = [] {
    auto* t = new CommandTable();
    register_shell_commands(*t);
    register_window_privacy_commands(*t);
    register_trace_commands(*t);
    register_system_stats_commands(*t);
    register_export_job_commands(*t);
    register_media_tools_commands(*t);
    register_render_edit_commands(*t);
    register_media_probe_commands(*t);
    register_media_scripts_commands(*t);
    register_media_transcode_commands(*t);
    register_audio_window_commands(*t);
    register_multicam_local_commands(*t);
    register_media_delivery_commands(*t);
    register_mp4_timecode_commands(*t);
    register_multicam_render_commands(*t);
    register_text_transfer_commands(*t);
    register_qrv_request_commands(*t);
    register_upload_file_commands(*t);
    register_s3_put_parts_commands(*t);
    register_remote_probe_commands(*t);
    register_media_listing_commands(*t);
    register_rushes_commands(*t);
    register_relink_commands(*t);
    register_page_secret_commands(*t);
    register_session_commands(*t);
    register_cache_purge_commands(*t);
    register_local_file_commands(*t);
    register_reveal_commands(*t);
    register_save_download_commands(*t);
    register_auth0_exchange_commands(*t);
    register_auth0_loopback_commands(*t);
    register_ask_velkora_key_commands(*t);
    register_ask_velkora_session_commands(*t);
    register_ask_velkora_host_call_commands(*t);
    register_ask_velkora_turn_commands(*t);
    register_transcript_search_commands(*t);
    register_flow_capture_commands(*t);
    register_secure_store_commands(*t);
    return t;
  }();
  return *table;
}

}  // namespace velkora
