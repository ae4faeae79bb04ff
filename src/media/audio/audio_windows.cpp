/*
 * Turns requests for run mixes, run windows and clip windows into cached audio files. Each extract
 * or concat function derives a file name from its sources and parameters, returns at once if that
 * file is ready, and otherwise builds ffmpeg arguments inside make_once and lets make_with_ffmpeg
 * produce the file. The run functions first lay the sources out with layout_run, whose slots and
 * channels feed both the cache name and the filter graph. The registered commands only read
 * arguments, call these functions and answer with the path.
 */
#include "media/audio/audio_windows.h"

#include "common/command_error.h"
#include "common/utf8.h"
#include "media/audio/cache_file_job.h"
#include "media/probe/cache_keys.h"
#include "media/probe/media_probes.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// The flag is path_hint, which adds the PATH question to the message when ffmpeg cannot be
// started.
const FfmpegJobTexts kRunMixTexts{"ffmpeg run-audio mix", true};
const FfmpegJobTexts kRunWindowTexts{"ffmpeg audio-window extract", true};
const FfmpegJobTexts kSilenceWindowTexts{"ffmpeg silence window", false};
const FfmpegJobTexts kClipWindowTexts{"mic-window extract", false};

// Rethrows a refused source as CommandError, the one exception type the public functions promise.
MediaInput checked_input(const std::string& src) {
  try {
    return media_input(src);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }
}

// Names a run's cache file from the request, its layout and a stamp of every source, in source
// order. `window` is null for the whole mix. A window's name covers all sources of the run,
// including those that do not overlap it.
std::string run_cache_name(const RunSources& run, const RunLayout& layout,
                           const RunWindowSpan* window) {
  std::vector<SourceStamp> stamps;
  stamps.reserve(run.srcs.size());
  for (const auto& src : run.srcs)
    stamps.push_back(source_stamp(src));
  return run_cache_hash(run_cache_texts(run, layout, stamps, window));
}

// The selection's pan clause when a selection is in force, else empty.
std::string selection_pan(const RunLayout& layout) {
  return layout.channels.empty() ? std::string() : pan_stereo_clause(layout.channels);
}

// JSON text must be valid UTF-8 while a path may hold other bytes, hence the lossy conversion.
Answer path_answer(const fs::path& path) {
  return Answer::of(json(utf8_lossy(path.string())));
}

// Takes the run by value and hands it back, so the sources and start times the caller has already
// filled in are kept.
RunSources read_run_sources_tail(const Args& args, RunSources run) {
  run.source_start_ms = args.get<std::optional<std::vector<int64_t>>>("sourceStartMs");
  run.source_duration_ms = args.get<std::optional<std::vector<int64_t>>>("sourceDurationMs");
  run.audio_channels = args.get<std::optional<std::vector<uint32_t>>>("audioChannels");
  return run;
}

}  // namespace

fs::path concat_run_audio(const AppHandle& app, const RunSources& run, const std::string& ffmpeg) {
  if (run.srcs.empty())
    throw CommandError("concat_run_audio: empty src list");
  // No anchor is passed for the whole mix; only the window request carries one.
  const RunLayout layout = layout_run(run, std::nullopt);
  const std::string pan = selection_pan(layout);
  const std::string hash = run_cache_name(run, layout, nullptr);
  const fs::path target = frag_cache_dir(app, kNoAppDataDirText) / (kRunMixPrefix + hash + ".m4a");
  if (cache_file_ready(target))
    return target;

  make_once(target, [&] {
    // Checked again because another request may have finished the file between the first check and
    // this call becoming the one that makes it. Without this, ffmpeg would run a second time.
    if (cache_file_ready(target))
      return;
    std::vector<std::string> args = ffmpeg_head_args();
    for (const auto& src : run.srcs)
      append_input_args(args, checked_input(src));
    std::vector<RunInput> inputs;
    // Every source is opened in order, so the ffmpeg input number equals the source index.
    for (size_t i = 0; i < run.srcs.size(); ++i)
      inputs.push_back({i, layout.slots[i], count_audio_streams(run.srcs[i])});
    // No graph means there is no sound to mix. The whole mix treats that as an error, whereas a
    // window becomes silence.
    const std::optional<std::string> graph = run_mix_graph(inputs, pan);
    if (!graph.has_value())
      throw CommandError("concat_run_audio: no input has an audio stream");
    const std::vector<std::string> output = run_mix_output_args(*graph);
    args.insert(args.end(), output.begin(), output.end());
    make_with_ffmpeg(ffmpeg, std::move(args), target, kRunMixTexts);
  });
  return target;
}

fs::path extract_run_audio_window(const AppHandle& app, const RunWindowRequest& request,
                                  const std::string& ffmpeg) {
  const RunSources& run = request.run;
  if (run.srcs.empty())
    throw CommandError("extract_run_audio_window: empty src list");
  // A length of 0 or less is refused before any layout or file work.
  if (request.window_dur_ms < 1)
    throw CommandError("extract_run_audio_window: window_dur_ms must be > 0");
  const RunLayout layout = layout_run(run, request.run_anchor_ms);
  const RunWindowSpan window = run_window_span(request.window_start_ms, request.window_dur_ms);
  const std::string pan = selection_pan(layout);
  // Holds indexes into run.srcs, not ffmpeg input numbers.
  const std::vector<size_t> overlapping = overlapping_sources(layout, request.dur_ms, window);
  const std::string hash = run_cache_name(run, layout, &window);
  const fs::path target =
      frag_cache_dir(app, kNoAppDataDirText) / (kRunWindowPrefix + hash + ".wav");
  if (cache_file_ready(target))
    return target;

  make_once(target, [&] {
    if (cache_file_ready(target))
      return;
    // Nothing plays in this window, so silence is generated without opening or probing a source.
    if (overlapping.empty()) {
      make_with_ffmpeg(ffmpeg, silence_window_args(window), target, kRunWindowTexts);
      return;
    }
    std::vector<std::string> args = ffmpeg_head_args();
    for (const size_t i : overlapping)
      append_input_args(args, checked_input(run.srcs[i]));
    std::vector<RunInput> inputs;
    // ffmpeg numbers its inputs by the order they were appended, so k is the input number and i
    // the source index. With overlapping = {2, 5}, source 2 becomes input 0 and source 5 input 1,
    // while slots and stream counts are still looked up under 2 and 5.
    for (size_t k = 0; k < overlapping.size(); ++k) {
      const size_t i = overlapping[k];
      inputs.push_back({k, layout.slots[i], count_audio_streams(run.srcs[i])});
    }
    const std::optional<std::string> graph = run_window_graph(inputs, window, pan);
    if (!graph.has_value()) {
      // Sources play here but none has sound: the window is silence.
      make_with_ffmpeg(ffmpeg, silence_window_args(window), target, kSilenceWindowTexts);
      return;
    }
    const std::vector<std::string> output = run_window_output_args(*graph);
    args.insert(args.end(), output.begin(), output.end());
    make_with_ffmpeg(ffmpeg, std::move(args), target, kRunWindowTexts);
  });
  return target;
}

fs::path extract_clip_audio_window(const AppHandle& app, const ClipWindowRequest& request,
                                   const std::string& ffmpeg) {
  // The key identifies the source file and starts the cache name; without one the request fails
  // before the cache folder is touched.
  const std::optional<std::string> key = file_identity_key(request.src);
  if (!key.has_value())
    throw CommandError("Cannot stat " + request.src);
  const std::string name = clip_window_file_name(*key, request);
  const fs::path target =
      frag_cache_dir(app, std::string("app data dir: ") + kNoAppDataDirText) / name;
  if (cache_file_ready(target)) {
    // A hit counts as use: the fresh time keeps the age purge from removing a window that is still
    // being played.
    refresh_modification_time(target);
    return target;
  }

  make_once(target, [&] {
    if (cache_file_ready(target)) {
      // Another request has just made the file; it is refreshed as on the first check.
      refresh_modification_time(target);
      return;
    }
    make_with_ffmpeg(ffmpeg, clip_window_args(checked_input(request.src), request), target,
                     kClipWindowTexts);
  });
  return target;
}

// All three are registered as Async because their handlers block until ffmpeg exits.
void register_audio_window_commands(CommandTable& table) {
  table.add("concat_run_audio", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    RunSources run;
    run.srcs = args.get<std::vector<std::string>>("srcs");
    run.start_tc_ms = args.get<std::vector<int64_t>>("startTcMs");
    run = read_run_sources_tail(args, std::move(run));
    return path_answer(concat_run_audio(ctx.app, run, bundled_bin("ffmpeg")));
  });
  table.add("extract_run_audio_window", CommandKind::Async,
            [](const Args& args, CommandContext& ctx) {
              RunWindowRequest request;
              request.run.srcs = args.get<std::vector<std::string>>("srcs");
              request.run.start_tc_ms = args.get<std::vector<int64_t>>("startTcMs");
              request.dur_ms = args.get<std::vector<int64_t>>("durMs");
              request.window_start_ms = args.get<int64_t>("windowStartMs");
              request.window_dur_ms = args.get<int64_t>("windowDurMs");
              request.run_anchor_ms = args.get<std::optional<int64_t>>("runAnchorMs");
              // The run is moved into the helper's parameter before the result is assigned back,
              // so using request.run on both sides loses nothing.
              request.run = read_run_sources_tail(args, std::move(request.run));
              return path_answer(extract_run_audio_window(ctx.app, request, bundled_bin("ffmpeg")));
            });
  table.add(
      "extract_clip_audio_window", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
        ClipWindowRequest request;
        request.src = args.get<std::string>("src");
        request.audio_stream = args.get<uint32_t>("audioStream");
        // When present, this second stream becomes the right channel and the first the left; when
        // absent, one stream serves the whole window.
        request.audio_stream_r = args.get<std::optional<uint32_t>>("audioStreamR");
        request.window_start_ms = args.get<int64_t>("windowStartMs");
        request.window_dur_ms = args.get<int64_t>("windowDurMs");
        return path_answer(extract_clip_audio_window(ctx.app, request, bundled_bin("ffmpeg")));
      });
}

}  // namespace velkora
