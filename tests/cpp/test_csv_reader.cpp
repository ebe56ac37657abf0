/*
 * Pins down how CSV text becomes numbers, from splitting one line, through rows of floats, to an
 * Eigen matrix or vector. Tables of cases drive the splitter, the row loader and the error
 * messages; the loader cases write their bytes to a file in a fresh temporary directory and read
 * it back. Failures are expected as std::runtime_error, with a fixed prefix followed by the path
 * as it was passed.
 */
#include "model/csv_reader.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace velorin {
namespace {

using testing::TempDir;

struct SplitCase {
  const char* id;
  std::string line;
  std::vector<std::string> fields;
};

class SplitCsvLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCsvLine, SplitsAtEveryCommaButATrailingOne) {
  EXPECT_EQ(split_csv_line(GetParam().line), GetParam().fields);
}

// A comma ends a field, and text after the last comma adds one more only if it is not empty. So
// "1,2," gives two fields, "1,2,," three with the last one empty, "," one empty field, and an
// empty line none. The ids become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fields, SplitCsvLine,
    ::testing::Values(SplitCase{"single", "1.5", {"1.5"}},
                      SplitCase{"three", "1,2,3", {"1", "2", "3"}},
                      SplitCase{"trailing_comma", "1,2,", {"1", "2"}},
                      SplitCase{"inner_empty", "1,,2", {"1", "", "2"}},
                      SplitCase{"leading_empty", ",1", {"", "1"}},
                      SplitCase{"double_trailing", "1,2,,", {"1", "2", ""}},
                      SplitCase{"lone_comma", ",", {""}},
                      SplitCase{"semicolons", "1;2;3", {"1;2;3"}},
                      SplitCase{"blanks_kept", " 7, 8 ", {" 7", " 8 "}},
                      SplitCase{"empty_line", "", {}}),
    [](const auto& info) { return std::string(info.param.id); });

struct RowsCase {
  const char* id;
  std::string bytes;
  CsvRows rows;
};

class LoadCsvRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(LoadCsvRows, ReadsRowsInFileOrder) {
  TempDir dir;
  const std::string path = dir.write("f.csv", GetParam().bytes);
  EXPECT_EQ(load_csv_rows(path), GetParam().rows);
}

// Each field is read as a number from its start and the rest is dropped: "1.5abc" and "1.5 2.5"
// both give 1.5, and "1;2;3", being a single field, gives 1. Empty lines leave no row, with or
// without a carriage return, and row lengths are not compared at this level.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadCsvRows,
    ::testing::Values(
        RowsCase{"zero_bytes", "", {}}, RowsCase{"line_feeds_only", "\n\n\n", {}},
        RowsCase{"crlf_line_feeds_only", "\r\n\r\n", {}},
        RowsCase{"lf", "1,2\n3,4\n", {{1, 2}, {3, 4}}},
        RowsCase{"crlf", "1,2\r\n3,4\r\n", {{1, 2}, {3, 4}}},
        RowsCase{"no_final_line_feed", "1,2\n3,4", {{1, 2}, {3, 4}}},
        RowsCase{"empty_lines_anywhere", "\n1\n\n\n2\n\n\n", {{1}, {2}}},
        RowsCase{"ragged_rows_kept", "1,2,3\n4\n", {{1, 2, 3}, {4}}},
        RowsCase{"trailing_text_ignored", "1.5abc, 7,1.5 2.5,+2.5,25e-1\n",
                 {{1.5f, 7, 1.5f, 2.5f, 2.5f}}},
        RowsCase{"semicolon_is_no_separator", "1;2;3\n", {{1}}}),
    [](const auto& info) { return std::string(info.param.id); });

struct ErrorCase {
  const char* id;
  std::string bytes;
  const char* prefix;
};

class LoadCsvErrors : public ::testing::TestWithParam<ErrorCase> {};

// Reports a missing throw as text that differs from every prefix plus path, so the caller's
// comparison fails. Other exception types pass through.
std::string thrown_message(const std::string& path, bool as_vector) {
  try {
    if (as_vector) {
      load_csv_vector(path);
    } else {
      load_csv_matrix(path);
    }
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no exception";
}

TEST_P(LoadCsvErrors, MessageIsPrefixAndPath) {
  TempDir dir;
  const std::string path = dir.write("f.csv", GetParam().bytes);
  const std::string expected = GetParam().prefix + path;
  EXPECT_EQ(thrown_message(path, true), expected);
  // The two-by-two file is a valid matrix, so it must fail only when read as a vector.
  if (std::string(GetParam().prefix) != "CSV file could not be parsed as vector: ") {
    EXPECT_EQ(thrown_message(path, false), expected);
  }
}

// A line holding one blank is not an empty line: its field has no number and fails. 1e39 fails
// because the largest float is about 3.4e38. The byte order mark stays attached to the first
// field; its literal is split in two because \xBF followed directly by 1 would be read as one
// longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Messages, LoadCsvErrors,
    ::testing::Values(ErrorCase{"zero_bytes", "", "CSV file is empty: "},
                      ErrorCase{"line_feeds_only", "\n\n", "CSV file is empty: "},
                      ErrorCase{"single_blank", " \n", "Failed to convert to float in file: "},
                      ErrorCase{"word", "abc\n", "Failed to convert to float in file: "},
                      ErrorCase{"header", "a,b\n1,2\n", "Failed to convert to float in file: "},
                      ErrorCase{"empty_field", "1,,2\n", "Failed to convert to float in file: "},
                      ErrorCase{"byte_order_mark", "\xEF\xBB\xBF" "1,2\n",
                                "Failed to convert to float in file: "},
                      ErrorCase{"too_large_for_float", "1e39\n",
                                "Failed to convert to float in file: "},
                      ErrorCase{"longer_second_row", "1,2\n1,2,3\n",
                                "Inconsistent column count in CSV file: "},
                      ErrorCase{"square", "1,2\n3,4\n", "CSV file could not be parsed as vector: "}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(LoadCsvRows, MissingFileNamesThePathAsPassed) {
  const std::string path = "/nonexistent-velorin-dir//x.csv";
  try {
    load_csv_rows(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open file: " + path);
  }
}

// A directory can open for reading and fail only at the first read; taking that for end of file
// would return zero rows, just as for an empty file.
TEST(LoadCsvRows, DirectoryIsAReadErrorNotAnEmptyFile) {
  TempDir dir;
  try {
    load_csv_rows(dir.path());
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to read file: " + dir.path());
  }
}

// A path is used up to its first NUL by the system; it must not open the
// file (or directory) that the part before the NUL names. what() is a C
// string, so the message reads up to that NUL.
TEST(LoadCsvRows, PathWithANulByteOpensNothing) {
  TempDir dir;
  const std::string file = dir.write("x.csv", "1,2\n");
  // The explicit length 7 covers the NUL and "/x.csv"; a std::string built from the bare literal
  // would stop at the NUL. Cut there, the two paths name a file and a directory that do exist.
  for (const std::string& path : {file + std::string(1, '\0'), dir.path() + std::string("\0/x.csv", 7)}) {
    try {
      load_csv_rows(path);
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), ("Unable to open file: " + path).c_str());
    }
  }
}

TEST(LoadCsvMatrix, ElementIJIsValueJOfRowI) {
  TempDir dir;
  // The trailing comma in the second line adds no fourth column. Eigen stores matrices by column
  // by default, so copying the six values in file order would give 5 at (0, 2) and 2 at (1, 0).
  const Eigen::MatrixXf m = load_csv_matrix(dir.write("m.csv", "1,2,3\n4,5,6,\n"));
  ASSERT_EQ(m.rows(), 2);
  ASSERT_EQ(m.cols(), 3);
  EXPECT_EQ(m(0, 2), 3.0f);
  EXPECT_EQ(m(1, 0), 4.0f);
}

TEST(LoadCsvVector, RowColumnAndSingleValueForms) {
  TempDir dir;
  const Eigen::VectorXf expected = Eigen::Vector3f(1, 2, 3);
  EXPECT_EQ(load_csv_vector(dir.write("row.csv", "1,2,3\n")), expected);
  EXPECT_EQ(load_csv_vector(dir.write("col.csv", "1\n2\n3\n")), expected);
  EXPECT_EQ(load_csv_vector(dir.write("one.csv", "5")), Eigen::VectorXf::Constant(1, 5.0f));
}

}  // namespace
}  // namespace velorin
