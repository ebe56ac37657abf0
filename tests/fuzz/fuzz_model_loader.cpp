// libFuzzer target: arbitrary bytes as one file (or one layer's two files) of
// an otherwise valid model directory.
//
// Input: the first byte picks the file(s), the rest is their content. With
// the high bit set and a weight file picked, the content is split at its
// first NUL byte into the weight file and that layer's bias file, so that the
// read-both-then-check order is exercised too.
//
// Every file in front of the picked one is read first, and a 128 x 128 layer
// takes tens of milliseconds under the sanitizers. So the first file of the
// step after the picked one is taken away while the input runs: a file that
// passes then ends construction with that file's "Unable to open file: "
// message, in a millisecond. The picks (high bit ignored) favour the cheap
// files: 0..119 the statistics files, layer 0 and layer 1's weights; 120..123
// layer 1's bias (behind a whole 128 x 128 file); 124 and 125 X_scale.csv and
// layer0_weight.csv with the rest of the model in place, so that their values
// are checked in the loaded predictor (the inverse scale, the neuron rows);
// 126 and 127 the output layer's two files, behind the whole model. Layers 2
// to 8 go through the same loop as layer 1 and are left out.
//
// The constructor must either load (or stop at the missing next file), with
// the picked file's values in their field, or throw the one message the loader documents for the first problem
// in file order: a reader message naming the file exactly, or the shape
// message of that file's step. The reader itself is checked by
// fuzz_csv_reader; here its results stand for the file's content.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "model/csv_reader.hpp"
#include "model/predictor.hpp"

namespace {

using velorin::EigenFastPredictor;
using velorin::kHiddenDim;
using velorin::kInputDim;
using namespace velorin::fuzzing;

// The 24 files in the order the constructor reads them.
struct ModelFile {
  std::string name;
  int layer;  // -1 for the statistics files
  bool weight;
};

std::array<ModelFile, 24> model_files() {
  std::array<ModelFile, 24> files{{{"X_mean.csv", -1, false},
                                   {"X_scale.csv", -1, false},
                                   {"Y_mean.csv", -1, false},
                                   {"Y_scale.csv", -1, false}}};
  for (int n = 0; n <= 9; ++n) {
    const std::string stem = "layer" + std::to_string(n);
    files[static_cast<std::size_t>(4 + 2 * n)] = {stem + "_weight.csv", n, true};
    files[static_cast<std::size_t>(5 + 2 * n)] = {stem + "_bias.csv", n, false};
  }
  return files;
}

const std::array<ModelFile, 24> kFiles = model_files();

std::string repeated_line(const char* value, int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += (i ? "," : "") + std::string(value);
  return line + "\n";
}

// The valid content of each file: zeros, and ones for X_scale.csv.
std::string valid_content(const ModelFile& file) {
  if (file.layer < 0) return repeated_line(file.name == "X_scale.csv" ? "1" : "0", kInputDim);
  const int rows = file.layer == 9 ? 1 : kHiddenDim;
  const int columns = file.layer == 0 ? kInputDim : kHiddenDim;
  if (!file.weight) return repeated_line("0", rows);
  std::string text;
  for (int i = 0; i < rows; ++i) text += repeated_line("0", columns);
  return text;
}

ScratchDir& model_dir() {
  static ScratchDir dir;
  static const bool written = [] {
    for (const ModelFile& file : kFiles) dir.write(file.name, valid_content(file));
    return true;
  }();
  (void)written;
  return dir;
}

// The shape message of a file's step, or nothing when `values` fits.
std::optional<std::string> shape_problem(const ModelFile& file, Eigen::Index rows,
                                         Eigen::Index columns) {
  if (file.layer < 0) {
    if (file.name.rfind("Y_", 0) == 0 || rows == kInputDim) return std::nullopt;
    return file.name + " has incorrect dimension";
  }
  const std::string layer =
      file.layer == 9 ? std::string("output layer") : "layer" + std::to_string(file.layer);
  if (file.weight) {
    const Eigen::Index want_rows = file.layer == 9 ? 1 : kHiddenDim;
    const Eigen::Index want_columns = file.layer == 0 ? kInputDim : kHiddenDim;
    if (rows == want_rows && columns == want_columns) return std::nullopt;
    return layer + " weight has incorrect dimension";
  }
  if (rows == (file.layer == 9 ? 1 : kHiddenDim)) return std::nullopt;
  return layer + " bias has incorrect dimension";
}

// Reads one file as the constructor does: its reader error, or its shape.
struct Reading {
  std::optional<std::string> error;
  Eigen::MatrixXf values;  // a vector file as one column
};

Reading read_as_loader(const ModelFile& file, const std::string& path) {
  Reading reading;
  try {
    if (file.weight) {
      reading.values = velorin::load_csv_matrix(path);
    } else {
      reading.values = velorin::load_csv_vector(path);
    }
  } catch (const std::runtime_error& error) {
    check(is_reader_message(error.what(), path),
          "the reader gave \"" + std::string(error.what()) + "\" for " + path);
    reading.error = error.what();
  }
  return reading;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_loaded(const EigenFastPredictor& model, const ModelFile& file,
                  const Eigen::MatrixXf& values) {
  auto vector_field = [&](const float* field, Eigen::Index count) {
    for (Eigen::Index i = 0; i < count; ++i) {
      check(same_bits(field[i], values(i, 0)), file.name + ": value " + std::to_string(i) +
                                                   " is not in its field");
    }
  };
  if (file.name == "X_mean.csv") return vector_field(model.x_mean.data(), kInputDim);
  if (file.name == "X_scale.csv") {
    vector_field(model.x_scale.data(), kInputDim);
    for (int k = 0; k < kInputDim; ++k) {
      check(same_bits(model.x_inv_scale[k], 1.0f / values(k, 0)), "x_inv_scale is not 1 / x_scale");
    }
    return;
  }
  if (file.name == "Y_mean.csv") return vector_field(&model.y_mean, 1);
  if (file.name == "Y_scale.csv") return vector_field(&model.y_scale, 1);
  if (file.layer == 9) {
    return file.weight ? vector_field(model.w_out.data(), kHiddenDim)
                       : vector_field(&model.b_out, 1);
  }
  if (!file.weight) {
    return vector_field(
        file.layer == 0 ? model.b0.data() : model.hidden[file.layer - 1].b.data(), kHiddenDim);
  }
  for (Eigen::Index i = 0; i < values.rows(); ++i) {
    for (Eigen::Index k = 0; k < values.cols(); ++k) {
      const float stored = file.layer == 0 ? model.w0(i, k) : model.hidden[file.layer - 1].w(i, k);
      check(same_bits(stored, values(i, k)), file.name + ": weight is not in its neuron's row");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;  // not worth keeping in the corpus
  const std::string& dir = model_dir().path();
  const int pick = data[0] & 0x7f;
  constexpr std::size_t kCheap[] = {0, 1, 2, 3, 4, 5, 6, 6};  // layer1_weight.csv twice
  const std::size_t index = pick < 120   ? kCheap[pick % 8]
                            : pick < 124 ? 7
                            : pick < 126 ? (pick == 124 ? 1 : 4)
                                         : static_cast<std::size_t>(22 + pick % 2);
  const bool whole_model = pick >= 124;
  const bool pair = (data[0] & 0x80) != 0 && kFiles[index].weight;
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);

  const ModelFile& first = kFiles[index];
  std::string first_content = content;
  std::optional<std::string> second_content;
  if (pair) {
    const std::size_t nul = content.find('\0');
    first_content = content.substr(0, nul);
    if (nul != std::string::npos) second_content = content.substr(nul + 1);
  }
  // A weight file is always followed by its layer's bias file.
  const ModelFile& second = kFiles[pair ? index + 1 : index];
  const std::string first_path = model_dir().write(first.name, first_content);
  const std::string second_path =
      second_content ? model_dir().write(second.name, *second_content) : dir + "/" + second.name;

  // The constructor's own order: a layer reads weight and bias, then checks
  // the weight's shape, then the bias's.
  std::optional<std::string> expected;
  const Reading first_reading = read_as_loader(first, first_path);
  Reading second_reading;
  if (first_reading.error) {
    expected = first_reading.error;
  } else if (pair) {
    second_reading = read_as_loader(second, second_path);
    expected = second_reading.error;
  }
  if (!expected) {
    expected = shape_problem(first, first_reading.values.rows(), first_reading.values.cols());
  }
  if (!expected && pair) {
    expected = shape_problem(second, second_reading.values.rows(), second_reading.values.cols());
  }

  // The first file of the next step: the next statistics file, or the next
  // layer's weights.
  const std::size_t next = index < 4 ? index + 1 : 4 + 2 * static_cast<std::size_t>(first.layer + 1);
  const bool stop_early = !whole_model && next < kFiles.size();
  const std::string next_path = dir + "/" + (stop_early ? kFiles[next].name : std::string());
  if (stop_early) {
    std::filesystem::rename(next_path, next_path + ".away");
    if (!expected) expected = "Unable to open file: " + next_path;
  }

  std::optional<std::string> got;
  try {
    const EigenFastPredictor model(dir);
    check(!expected, "the model loaded, expected \"" + expected.value_or("") + "\"");
    check_loaded(model, first, first_reading.values);
    if (pair) check_loaded(model, second, second_reading.values);
  } catch (const std::runtime_error& error) {
    got = error.what();
  }
  check(got == expected, "the loader gave \"" + got.value_or("(a model)") + "\", expected \"" +
                             expected.value_or("(a model)") + "\"");

  // Put the valid directory back for the next input.
  if (stop_early) std::filesystem::rename(next_path + ".away", next_path);
  model_dir().write(first.name, valid_content(first));
  if (pair) model_dir().write(second.name, valid_content(second));
  return 0;
}
