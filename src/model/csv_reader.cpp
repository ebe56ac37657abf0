#include "csv_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace velorin {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

// The whole content of an open file. A directory opens but fails to read
// (EISDIR), which is what tells it from an empty file.
std::string read_all(const InputFile& file, const std::string& path) {
  if (!file.is_open()) {
    throw std::runtime_error("Unable to open file: " + path);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.descriptor(), buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return content;
    } else if (errno != EINTR) {
      throw std::runtime_error("Unable to read file: " + path);
    }
  }
}

float parse_float_field(const std::string& field, const std::string& path) {
  std::istringstream stream(field);
  // Model files are written with "." as the decimal point whatever locale the
  // host process has set.
  stream.imbue(std::locale::classic());
  float value = 0.0f;
  if (!(stream >> value)) {
    throw std::runtime_error("Failed to convert to float in file: " + path);
  }
  return value;
}

}  // namespace

std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  std::string field;
  // getline stops without a field once nothing follows the last separator,
  // which is what makes a trailing "," add no empty field.
  while (std::getline(stream, field, ',')) {
    fields.push_back(field);
  }
  return fields;
}

InputFile InputFile::open(const std::string& path) {
  // The system takes a path only up to its first NUL, so such a path would
  // open some other file: for a model directory given as "dir\0", the
  // directory itself or, for "file\0", that one file in place of every model
  // file. No file has such a name.
  if (path.find('\0') != std::string::npos) {
    return InputFile();
  }
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), kOpenFlags);
  } while (descriptor < 0 && errno == EINTR);
  return InputFile(descriptor);
}

InputFile InputFile::open_at(int directory_fd, const std::string& name) {
  if (directory_fd < 0 || name.find('\0') != std::string::npos) {
    return InputFile();
  }
  int descriptor;
  do {
    descriptor = ::openat(directory_fd, name.c_str(), kOpenFlags);
  } while (descriptor < 0 && errno == EINTR);
  return InputFile(descriptor);
}

InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

CsvRows load_csv_rows(const std::string& path) {
  return read_csv_rows(InputFile::open(path), path);
}

CsvRows read_csv_rows(const InputFile& file, const std::string& path) {
  std::istringstream text(read_all(file, path));
  CsvRows rows;
  std::string line;
  while (std::getline(text, line)) {
    // A CR belongs to the line end only when a LF follows it, that is when
    // getline stopped at a delimiter rather than at the end of the file.
    if (!text.eof() && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    std::vector<float> row;
    for (const std::string& field : split_csv_line(line)) {
      row.push_back(parse_float_field(field, path));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Eigen::MatrixXf load_csv_matrix(const std::string& path) {
  return read_csv_matrix(InputFile::open(path), path);
}

Eigen::MatrixXf read_csv_matrix(const InputFile& file, const std::string& path) {
  const CsvRows rows = read_csv_rows(file, path);
  if (rows.empty()) {
    throw std::runtime_error("CSV file is empty: " + path);
  }
  const int row_count = static_cast<int>(rows.size());
  const int column_count = static_cast<int>(rows.front().size());
  Eigen::MatrixXf matrix(row_count, column_count);
  for (int i = 0; i < row_count; ++i) {
    const std::vector<float>& row = rows[static_cast<std::size_t>(i)];
    if (static_cast<int>(row.size()) != column_count) {
      throw std::runtime_error("Inconsistent column count in CSV file: " + path);
    }
    for (int j = 0; j < column_count; ++j) {
      matrix(i, j) = row[static_cast<std::size_t>(j)];
    }
  }
  return matrix;
}

Eigen::VectorXf load_csv_vector(const std::string& path) {
  return read_csv_vector(InputFile::open(path), path);
}

Eigen::VectorXf read_csv_vector(const InputFile& file, const std::string& path) {
  const Eigen::MatrixXf matrix = read_csv_matrix(file, path);
  if (matrix.rows() == 1) {
    return matrix.row(0).transpose();
  }
  if (matrix.cols() == 1) {
    return matrix.col(0);
  }
  throw std::runtime_error("CSV file could not be parsed as vector: " + path);
}

}  // namespace velorin
