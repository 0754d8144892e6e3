// Data root, the directory tree under it and the node's settings.
#include "node/settings/global_data.h"

#include <array>
#include <string_view>

#include "oxlib/fs.h"
#include "oxlib/log.h"

namespace {

// Created in this order; sharefile/0/ follows them.
constexpr std::array<std::wstring_view, 12> kTreeDirs = {
    L"log/", L"sys/", L"user/", L"org/", L"grp/", L"grpe/",
    L"file/", L"tmp/", L"sharefile/", L"pic/", L"pics/", L"wb/"};
// Kept out of kTreeDirs and made last, so that sharefile/ already exists under the root when its
// child is created.
constexpr std::wstring_view kShareZero = L"sharefile/0/";

// Stops at the first directory MakeDir refuses and leaves the ones already made in place. Names
// are appended to `root` as they are, so "/srv/node/" yields "/srv/node/log/" while "/srv/node"
// would yield "/srv/nodelog/".
bool MakeTree(const std::wstring& root) {
  for (std::wstring_view dir : kTreeDirs) {
    if (!MakeDir(root + std::wstring(dir))) return false;
  }
  return MakeDir(root + std::wstring(kShareZero));
}

}  // namespace

// program_dir is set even when building the tree then fails.
bool GlobalData::InitPathsAt(const std::wstring& program_directory) {
  program_dir = program_directory;
  return SetDataRoot(program_directory);
}

bool GlobalData::SetDataRoot(const std::wstring& root) {
  // An empty root is refused before any directory is made. The fields are assigned only after the
  // whole tree exists, so on failure data_root and every derived path keep their previous values.
  if (root.empty() || !MakeTree(root)) return false;
  data_root = root;
  // The three prefixes are the start of file names, not directories: "/srv/node/" gives
  // "/srv/node/log/UI_".
  const std::wstring log_dir = root + L"log/";
  ui_log_prefix = log_dir + L"UI_";
  sock_log_prefix = log_dir + L"Sock_";
  file_log_prefix = log_dir + L"File_";
  sys_path = root + L"sys/";
  org_path = root + L"org/";
  user_path = root + L"user/";
  grp_path = root + L"grp/";
  grpe_path = root + L"grpe/";
  file_path = root + L"file/";
  tmp_path = root + L"tmp/";
  sharefile_path = root + L"sharefile/";
  pic_path = root + L"pic/";
  pics_path = root + L"pics/";
  wb_path = root + L"wb/";
  center_file = root + L"center.txt";
  return true;
}
