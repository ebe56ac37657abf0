// One consistent snapshot of the files of a model directory.
//
// The directory is opened once (a symbolic link to it is followed then, and
// only then) and every file is opened relative to that open directory, all of
// them before any is read. A writer that replaces the directory by a rename or
// an exchange while a load runs therefore cannot make it read some files of
// the old model and some of the new one: every file comes from the one
// directory that the path named when the load began. Reading and checking
// then happen in the loader's own order, later, from the open files.
//
// When a file fails to open and the path no longer names the directory that
// was opened (it was replaced meanwhile, and the old one removed), the
// snapshot is taken again, a few times at most; a file missing from a
// directory that stays in place is reported as missing.
//
// Messages keep naming each file by its formed path, `model_dir` + "/" +
// name, concatenated as given: nothing is normalised, an empty `model_dir`
// names files at the root.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "csv_reader.hpp"

namespace velorin {

inline constexpr std::size_t kModelFileCount = 24;
using ModelFileNames = std::array<const char*, kModelFileCount>;

class ModelDirectory {
 public:
  ModelDirectory(const std::string& model_dir, const ModelFileNames& names);
  ModelDirectory(const ModelDirectory&) = delete;
  ModelDirectory& operator=(const ModelDirectory&) = delete;
  ~ModelDirectory();

  // File `index` of `names`, read whole; the reader's messages name its
  // formed path ("Unable to open file: " for one that failed to open).
  Eigen::MatrixXf matrix(std::size_t index) const;
  Eigen::VectorXf vector(std::size_t index) const;

  const std::string& path(std::size_t index) const { return paths_[index]; }

 private:
  // Opens the directory and every file; false when a file failed to open
  // while the path has come to name another directory.
  bool open_all();
  void close_directory();

  std::string model_dir_;
  std::array<std::string, kModelFileCount> names_;
  std::array<std::string, kModelFileCount> paths_;
  std::array<InputFile, kModelFileCount> files_;
  int directory_fd_ = -1;
};

}  // namespace velorin
