// What the libFuzzer targets share: a scratch directory for the files they
// write, the reader's documented messages, and a check that stops the run
// with a report libFuzzer keeps as a crash input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velorin::fuzzing {

// Every message of the CSV reader: one of these texts followed by the path.
inline constexpr std::string_view kReaderPrefixes[] = {
    "Unable to open file: ",
    "Unable to read file: ",
    "Failed to convert to float in file: ",
    "CSV file is empty: ",
    "Inconsistent column count in CSV file: ",
    "CSV file could not be parsed as vector: ",
};
inline constexpr std::string_view kConvert = kReaderPrefixes[2];
inline constexpr std::string_view kEmpty = kReaderPrefixes[3];
inline constexpr std::string_view kColumns = kReaderPrefixes[4];
inline constexpr std::string_view kVector = kReaderPrefixes[5];

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "\nfuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Whether `message` is a reader message about exactly `path`.
inline bool is_reader_message(const std::string& message, const std::string& path) {
  for (std::string_view prefix : kReaderPrefixes) {
    if (message.size() == prefix.size() + path.size() && message.rfind(prefix, 0) == 0 &&
        message.compare(prefix.size(), std::string::npos, path) == 0) {
      return true;
    }
  }
  return false;
}

// A directory of its own per fuzzing process (libFuzzer's -fork and -jobs run
// several), removed when the process exits normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velorin-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  std::string write(const std::string& name, std::string_view bytes) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + file);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace velorin::fuzzing
