#pragma once

// The relink index: every proxy (*.mp4 / *.mov) below a folder, paired with the JSON sidecar
// that an outside tool wrote beside it ("<proxy file name>.json"), in walk order. The page keeps
// the first proxy of each source mob id, so the order decides which proxy wins.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velkora::workspace {

struct RelinkSidecar {
  std::string sourceMobId;
  std::optional<std::string> originalPath;
  std::optional<uint32_t> fps;
  std::optional<uint32_t> fpsDen;
  std::optional<std::string> tcStart;
  std::optional<bool> tcDropFrame;
  std::optional<std::string> shootDate;
  std::optional<std::string> camera;

  static constexpr const char* kRecordName = "RelinkSidecar";
  static constexpr auto fields() {
    return std::tuple{field("sourceMobId", &RelinkSidecar::sourceMobId),
                      field("originalPath", &RelinkSidecar::originalPath),
                      field("fps", &RelinkSidecar::fps),
                      field("fpsDen", &RelinkSidecar::fpsDen),
                      field("tcStart", &RelinkSidecar::tcStart),
                      field("tcDropFrame", &RelinkSidecar::tcDropFrame),
                      field("shootDate", &RelinkSidecar::shootDate),
                      field("camera", &RelinkSidecar::camera)};
  }
};

struct RelinkEntry {
  std::string proxy_path;
  RelinkSidecar sidecar;
};

struct RelinkBadSidecar {
  std::string proxy_path;
  std::string reason;
};

struct RelinkScanResult {
  std::vector<RelinkEntry> entries;
  std::vector<std::string> missing_sidecar;
  std::vector<RelinkBadSidecar> bad_sidecar;
};

// Walks `folder` depth first in listing order. Throws CommandError "Not a folder: {folder}" or
// "Walk failed: {e}" (the folder's own entries cannot be read); below it nothing fails.
RelinkScanResult scan_relink_index(const std::string& folder);

// The sidecar as the page gets it: `sourceMobId`, then each other key that has a value.
ordered_json to_json(const RelinkSidecar& sidecar);
ordered_json to_json(const RelinkScanResult& result);

}  // namespace velkora::workspace
