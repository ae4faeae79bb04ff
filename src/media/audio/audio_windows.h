#pragma once

// Cached audio for the page's players: run mixes, run windows and clip windows, each made once
// by ffmpeg into the frag_cache folder and answered by path. A cache file that exists and is not
// empty is answered at once, without any probe or ffmpeg run; a clip window answered that way
// gets a fresh modification time so that the age purge spares windows in use.
//
// The functions block until ffmpeg exits; call them from a task. `ffmpeg` is the program to
// start (the commands pass bundled_bin("ffmpeg")).

#include <filesystem>
#include <string>

#include "media/audio/clip_audio.h"
#include "media/audio/run_audio.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

// concat_run_audio: the whole run mixed into frag_cache/runaud2s_<hash>.m4a (AAC 256 kb/s,
// 48 kHz stereo, index first). Throws CommandError.
std::filesystem::path concat_run_audio(const AppHandle& app, const RunSources& run,
                                       const std::string& ffmpeg);

// extract_run_audio_window: one window of the run mixed into frag_cache/runwin1s_<hash>.wav,
// exactly the window's length (48 kHz 16-bit stereo), silence where nothing plays. Only the
// sources that overlap the window are opened and probed. Throws CommandError.
std::filesystem::path extract_run_audio_window(const AppHandle& app,
                                               const RunWindowRequest& request,
                                               const std::string& ffmpeg);

// extract_clip_audio_window: one window of one file into frag_cache/<key>-mic…/-pair….wav
// (48 kHz 16-bit stereo). Throws CommandError.
std::filesystem::path extract_clip_audio_window(const AppHandle& app,
                                                const ClipWindowRequest& request,
                                                const std::string& ffmpeg);

void register_audio_window_commands(CommandTable& table);

}  // namespace velkora
