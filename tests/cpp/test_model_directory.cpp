/*
 * Checks that a ModelDirectory fixes its files when it is constructed and still reports errors
 * with the path it was given. The tests build small directories under a TempDir, take a snapshot,
 * then rename, relink or remove things on disk before reading. The values written, "1" for the
 * first directory and "2" for its replacement, tell which directory a read came from.
 */
#include "model/model_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "temp_files.hpp"

namespace velorin {
namespace {

using testing::TempDir;

const ModelFileNames kNames = {"f0.csv",  "f1.csv",  "f2.csv",  "f3.csv",  "f4.csv",  "f5.csv",
                               "f6.csv",  "f7.csv",  "f8.csv",  "f9.csv",  "f10.csv", "f11.csv",
                               "f12.csv", "f13.csv", "f14.csv", "f15.csv", "f16.csv", "f17.csv",
                               "f18.csv", "f19.csv", "f20.csv", "f21.csv", "f22.csv", "f23.csv"};

// Gives each of the names a one-line file holding `value`, so element 0 of a file's vector
// identifies the directory. The parent must already exist, because create_directory makes one
// level only.
void write_files(const std::string& directory, const std::string& value) {
  std::filesystem::create_directory(directory);
  for (const char* name : kNames) {
    std::FILE* file = std::fopen((directory + "/" + name).c_str(), "w");
    std::fputs((value + "\n").c_str(), file);
    std::fclose(file);
  }
}

// Returns the text of the runtime_error that reading file `index` throws, or an empty string when
// the read succeeds; other exception types pass through to the test.
std::string message_of(const ModelDirectory& directory, std::size_t index) {
  try {
    directory.vector(index);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// Files are opened when the snapshot is taken: a directory replaced
// afterwards, and even removed, is read as it was.
TEST(ModelDirectory, ReadsTheDirectoryThePathNamedWhenOpened) {
  TempDir root;
  const std::string model = root.path() + "/model";
  write_files(model, "1");
  const ModelDirectory snapshot(model, kNames);
  std::filesystem::rename(model, root.path() + "/old");
  write_files(model, "2");
  std::filesystem::remove_all(root.path() + "/old");
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    EXPECT_EQ(snapshot.vector(i)[0], 1.0f) << kNames[i];
  }
  // A fresh snapshot of the same path sees 2, which proves the replacement was in place while the
  // older snapshot still gave 1.
  EXPECT_EQ(ModelDirectory(model, kNames).vector(23)[0], 2.0f);
}

TEST(ModelDirectory, FollowsALinkedDirectoryOnceAndNamesFilesByTheLink) {
  TempDir root;
  write_files(root.path() + "/v1", "1");
  write_files(root.path() + "/v2", "2");
  const std::string link = root.path() + "/model";
  // The target is relative, so it resolves against the directory holding the link, which is the
  // TempDir root.
  std::filesystem::create_directory_symlink("v1", link);
  const ModelDirectory snapshot(link, kNames);
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink("v2", link);
  EXPECT_EQ(snapshot.vector(5)[0], 1.0f);
  EXPECT_EQ(snapshot.path(5), link + "/f5.csv");
}

TEST(ModelDirectory, MissingFilesAndDirectoriesGiveTheReadersMessageWithTheFormedPath) {
  TempDir root;
  const std::string model = root.path() + "/model";
  write_files(model, "1");
  std::filesystem::remove(model + "/f7.csv");
  const ModelDirectory with_slash(model + "/", kNames);
  EXPECT_EQ(message_of(with_slash, 7), "Unable to open file: " + model + "//f7.csv");
  EXPECT_EQ(with_slash.vector(8)[0], 1.0f);
  const ModelDirectory missing(root.path() + "/nowhere", kNames);
  EXPECT_EQ(message_of(missing, 0), "Unable to open file: " + root.path() + "/nowhere/f0.csv");
  // f1.csv exists but is a regular file, so using it as a directory must fail at the read, with
  // the file name appended as usual.
  const ModelDirectory a_file(model + "/f1.csv", kNames);
  EXPECT_EQ(message_of(a_file, 2), "Unable to open file: " + model + "/f1.csv/f2.csv");
  // An empty directory name is the root, as the formed paths say.
  EXPECT_EQ(ModelDirectory("", kNames).path(0), "/f0.csv");
  // A name holding a NUL opens nothing (what() ends at the NUL).
  const std::string nul = model + std::string(1, '\0');
  EXPECT_STREQ(message_of(ModelDirectory(nul, kNames), 0).c_str(),
               ("Unable to open file: " + nul + "/f0.csv").c_str());
  EXPECT_NE(message_of(ModelDirectory(nul, kNames), 0), "");
}

}  // namespace
}  // namespace velorin
