// libFuzzer target: arbitrary bytes as a model CSV file.
//
// The input is written to a file and read with load_csv_rows, load_csv_matrix
// and load_csv_vector. Each result is checked against what a separate,
// deliberately plain reading of the format predicts (lines at LF with one CR
// dropped before it, fields at ",", numbers by strtof on the decimal prefix
// that formatted extraction takes): the same rows and values bit for bit on
// success, the same documented message with the exact path on failure.
// Anything else, and any sanitizer report, is a finding.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "model/csv_reader.hpp"

namespace {

using velorin::CsvRows;
using namespace velorin::fuzzing;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_classic_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The float a field reads as, or nothing when formatted extraction fails.
// Extraction skips white space, then takes an optional sign, digits, one
// decimal point with more digits and, only after a digit, one exponent mark
// with an optional sign and digits; it succeeds when strtof accepts all of
// that and the value is not out of float range.
std::optional<float> field_value(const std::string& field) {
  std::size_t i = 0;
  while (i < field.size() && is_classic_space(field[i])) ++i;
  std::string taken;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) taken += field[i++];
  bool digits = false;
  bool point = false;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (is_digit(c)) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    taken += c;
  }
  if (digits && i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
    taken += field[i++];
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) taken += field[i++];
    while (i < field.size() && is_digit(field[i])) taken += field[i++];
  }
  if (taken.empty()) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(taken.c_str(), &end);
  if (end != taken.c_str() + taken.size() || std::isinf(value)) return std::nullopt;
  return value;
}

struct Expected {
  std::optional<std::string_view> error;  // a reader prefix, or success
  CsvRows rows;
};

Expected expected_rows(const std::string& bytes) {
  Expected result;
  std::size_t start = 0;
  bool invalid = false;
  while (start < bytes.size()) {
    const std::size_t lf = bytes.find('\n', start);
    std::string line = bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    start = lf == std::string::npos ? bytes.size() : lf + 1;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (fields.size() > 1 && fields.back().empty()) fields.pop_back();  // "1,2," is two fields
    std::vector<float> row;
    for (const std::string& field : fields) {
      const std::optional<float> value = field_value(field);
      if (!value) invalid = true;
      row.push_back(value.value_or(0.0f));
    }
    result.rows.push_back(row);
  }
  if (invalid) result.error = kConvert;
  return result;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const std::string& message) { return "\"" + message + "\""; }

template <typename Load>
std::optional<std::string> error_of(Load&& load) {
  try {
    load();
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

void expect_error(const std::optional<std::string>& got, std::string_view prefix,
                  const std::string& path, const char* reader) {
  check(got.has_value(), std::string(reader) + " succeeded, expected " + std::string(prefix));
  check(is_reader_message(*got, path), std::string(reader) + " gave " + describe(*got));
  check(got->compare(0, prefix.size(), prefix) == 0,
        std::string(reader) + " gave " + describe(*got) + ", expected " + std::string(prefix));
}

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // strtof must read "." as the decimal point, as the reader's classic locale does.
  std::setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = scratch().write("input.csv", bytes);
  const Expected expected = expected_rows(bytes);

  CsvRows rows;
  const std::optional<std::string> rows_error = error_of([&] { rows = velorin::load_csv_rows(path); });
  if (expected.error) {
    expect_error(rows_error, *expected.error, path, "load_csv_rows");
  } else {
    check(!rows_error, "load_csv_rows gave " + describe(rows_error.value_or("")));
    check(rows.size() == expected.rows.size(), "load_csv_rows: wrong number of rows");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      check(std::equal(rows[i].begin(), rows[i].end(), expected.rows[i].begin(),
                       expected.rows[i].end(), same_bits),
            "load_csv_rows: row " + std::to_string(i) + " differs");
    }
  }

  // The matrix reader adds the empty and ragged checks, in this order.
  std::optional<std::string_view> matrix_expected = expected.error;
  if (!matrix_expected && expected.rows.empty()) matrix_expected = kEmpty;
  if (!matrix_expected) {
    for (const auto& row : expected.rows) {
      if (row.size() != expected.rows.front().size()) matrix_expected = kColumns;
    }
  }
  Eigen::MatrixXf matrix;
  const std::optional<std::string> matrix_error =
      error_of([&] { matrix = velorin::load_csv_matrix(path); });
  if (matrix_expected) {
    expect_error(matrix_error, *matrix_expected, path, "load_csv_matrix");
  } else {
    check(!matrix_error, "load_csv_matrix gave " + describe(matrix_error.value_or("")));
    check(static_cast<std::size_t>(matrix.rows()) == expected.rows.size() &&
              static_cast<std::size_t>(matrix.cols()) == expected.rows.front().size(),
          "load_csv_matrix: wrong shape");
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
      for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
        check(same_bits(matrix(i, j), expected.rows[static_cast<std::size_t>(i)]
                                                   [static_cast<std::size_t>(j)]),
              "load_csv_matrix: element differs");
      }
    }
  }

  std::optional<std::string_view> vector_expected = matrix_expected;
  if (!vector_expected && matrix.rows() != 1 && matrix.cols() != 1) vector_expected = kVector;
  Eigen::VectorXf vector;
  const std::optional<std::string> vector_error =
      error_of([&] { vector = velorin::load_csv_vector(path); });
  if (vector_expected) {
    expect_error(vector_error, *vector_expected, path, "load_csv_vector");
  } else {
    check(!vector_error, "load_csv_vector gave " + describe(vector_error.value_or("")));
    const Eigen::VectorXf flat = matrix.rows() == 1 ? Eigen::VectorXf(matrix.row(0).transpose())
                                                    : Eigen::VectorXf(matrix.col(0));
    check(vector.size() == flat.size() &&
              std::equal(vector.begin(), vector.end(), flat.begin(), same_bits),
          "load_csv_vector: values differ from the file's one row or column");
  }
  return 0;
}
