#pragma once

// The page's lists of video files in local folders: a whole tree, one folder, and the camera
// subfolders of a folder. They read directory entries and file types only, and open no file.

#include <string>
#include <vector>

#include "common/json_text.h"

namespace velkora::workspace {

struct MediaFileEntry {
  std::string name;  // the file's name, decoded lossily
  std::string path;  // the folder joined with the names below it, decoded lossily
};

struct CameraFolder {
  std::string name;
  std::vector<std::string> files;  // full paths, sorted byte-wise
};

// Every file below `folder` at any depth with an extension of mp4, mov, mxf or m4v, except
// those whose names begin with a dot, sorted by name (stable: equal names keep the walk's
// order). Throws CommandError "Not a folder: {folder}".
std::vector<MediaFileEntry> list_media_files(const std::string& folder);

// The regular files directly in `dir` with an extension of webm, mp4, mov or m4v, as full
// paths sorted byte-wise. Throws CommandError "read_dir {dir}: {e}".
std::vector<std::string> list_dir_videos(const std::string& dir);

// The subfolders of `parent` that directly hold regular files with an extension of mp4, mov,
// m4v or webm, sorted by name. Throws CommandError "read_dir {parent}: {e}".
std::vector<CameraFolder> list_camera_folders(const std::string& parent);

ordered_json to_json(const MediaFileEntry& entry);
ordered_json to_json(const CameraFolder& folder);

}  // namespace velkora::workspace
