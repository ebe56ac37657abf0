#include "model_directory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velorin {

namespace {

// Replacing a directory takes a writer one exchange; a load that still meets
// a replaced directory after this many fresh snapshots reports what it found.
constexpr int kSnapshotAttempts = 8;

int open_directory(const std::string& model_dir) {
  if (model_dir.find('\0') != std::string::npos) {
    return -1;
  }
  // The trailing "/" resolves the path exactly as the prefix of
  // model_dir + "/name" would be resolved, symbolic links included; "" gives
  // the root. O_PATH needs no read permission on the directory, only the
  // search permission that opening files inside it by path needs as well.
  const std::string directory = model_dir + "/";
  int descriptor;
  do {
    descriptor = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

ModelDirectory::ModelDirectory(const std::string& model_dir, const ModelFileNames& names)
    : model_dir_(model_dir) {
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    names_[i] = names[i];
    paths_[i] = model_dir + "/" + names[i];
  }
  for (int attempt = 1; attempt < kSnapshotAttempts && !open_all(); ++attempt) {
  }
}

ModelDirectory::~ModelDirectory() { close_directory(); }

void ModelDirectory::close_directory() {
  if (directory_fd_ >= 0) {
    ::close(directory_fd_);
    directory_fd_ = -1;
  }
}

bool ModelDirectory::open_all() {
  close_directory();
  directory_fd_ = open_directory(model_dir_);
  bool all_open = true;
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    // A formed path the system would refuse as too long names no file, even
    // though the name alone opens inside the directory.
    files_[i] = paths_[i].size() < PATH_MAX ? InputFile::open_at(directory_fd_, names_[i])
                                            : InputFile();
    all_open = all_open && files_[i].is_open();
  }
  struct stat opened;
  struct stat current;
  const bool settled = all_open || directory_fd_ < 0 || ::fstat(directory_fd_, &opened) != 0 ||
                       (::stat((model_dir_ + "/").c_str(), &current) == 0 &&
                        same_file(opened, current));
  // The open files are all a load needs from here on.
  close_directory();
  return settled;
}

Eigen::MatrixXf ModelDirectory::matrix(std::size_t index) const {
  return read_csv_matrix(files_[index], paths_[index]);
}

Eigen::VectorXf ModelDirectory::vector(std::size_t index) const {
  return read_csv_vector(files_[index], paths_[index]);
}

}  // namespace velorin
