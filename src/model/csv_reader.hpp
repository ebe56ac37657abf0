// Reading the model's numeric CSV files.
//
// A model file is plain text: one row per non-empty line, fields separated by
// "," alone, each field one decimal number read as a 32-bit float in the
// classic locale. There is no header, quoting, escaping or comment syntax.
//
// - Line ends are LF or CR LF; lines of length zero are skipped wherever they
//   stand.
// - A single "," at the very end of a line adds no field ("1,2," holds two
//   values); any other empty stretch is an empty field and fails to convert.
// - A field is read by formatted float extraction: leading white space is
//   skipped and whatever follows the number inside the field is ignored
//   ("2.5abc" reads as 2.5).
//
// Every failure throws std::runtime_error whose message is a fixed text ending
// in ": " followed by the path exactly as passed:
//   "Unable to open file: "                     the file cannot be opened (a
//                                               path holding a NUL byte names
//                                               no file)
//   "Unable to read file: "                     reading stopped on an I/O error
//                                               (for example a directory)
//   "Failed to convert to float in file: "      a field is not a float
//   "CSV file is empty: "                       no non-empty line
//   "Inconsistent column count in CSV file: "   a row differs from the first
//   "CSV file could not be parsed as vector: "  neither one row nor one column
// Out of memory is reported as std::bad_alloc. Nothing is kept between calls.
//
// A file is read whole into memory before it is parsed, either from a path or
// from an InputFile opened beforehand (the model loader opens every file of a
// directory through one descriptor of that directory); the messages are the
// same either way and carry the path the caller names the file by.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

namespace velorin {

using CsvRows = std::vector<std::vector<float>>;

// A file opened read-only, or the failure to open it; closed when it goes
// away. Movable, not copyable.
class InputFile {
 public:
  // Opens `path` (a path holding a NUL byte names no file and fails).
  static InputFile open(const std::string& path);
  // Opens `name` relative to the directory open as `directory_fd`; fails when
  // `directory_fd` is negative, like a name in a directory that is missing.
  static InputFile open_at(int directory_fd, const std::string& name);
  // A file that failed to open.
  InputFile() = default;

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_open() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }

 private:
  explicit InputFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// The rows of the file at `path`, in file order; rows may differ in length.
CsvRows load_csv_rows(const std::string& path);
// The same for a file opened beforehand; `path` is what messages name it by,
// and a file that failed to open gives "Unable to open file: " + path.
CsvRows read_csv_rows(const InputFile& file, const std::string& path);

// The fields of one line, split at every ",". A "," that ends the line adds
// no empty last field; a non-empty line yields at least one field.
std::vector<std::string> split_csv_line(const std::string& line);

// The file as an R x C matrix: R non-empty lines, C values on the first one.
Eigen::MatrixXf load_csv_matrix(const std::string& path);
Eigen::MatrixXf read_csv_matrix(const InputFile& file, const std::string& path);

// The file as a vector: written either as one line of values or as one value
// per line (a 1 x 1 file is a vector of one value).
Eigen::VectorXf load_csv_vector(const std::string& path);
Eigen::VectorXf read_csv_vector(const InputFile& file, const std::string& path);

}  // namespace velorin
