/*
 * Pins down the memory layout of EigenFastPredictor and where each value from the model files ends
 * up in it. One suite shares a single loaded model and the values it was written from, comparing
 * addresses, sizes and elements; a separate test loads a nearly empty first layer to show that
 * rows are neurons and columns are inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "model/predictor.hpp"
#include "model_fixture.hpp"

namespace velorin {
namespace {

using testing::TempDir;

// Three 16-value input statistics, two output scalars, the first layer, the hidden layers, then
// the output weights and bias: 48 + 2 + 2176 + 8 * 16512 + 129 = 134451.
constexpr std::size_t kModelFloats = 3 * 16 + 2 + 128 * 16 + 128 +
                                     kHiddenLayers * (128 * 128 + 128) + 128 + 1;

// Integers allow ordering and remainder checks on addresses, which relational operators on
// unrelated pointers would not guarantee.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class PredictorLayout : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the large model is written and loaded a single time. The
  // tests share it and must not modify it.
  static void SetUpTestSuite() {
    values_ = new testing::ModelValues(testing::random_model_values(7));
    dir_ = new TempDir();
    testing::write_model_dir(*dir_, *values_);
    model_ = new EigenFastPredictor(dir_->path());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
    delete values_;
  }
  static testing::ModelValues* values_;
  static TempDir* dir_;
  static EigenFastPredictor* model_;
};

testing::ModelValues* PredictorLayout::values_ = nullptr;
TempDir* PredictorLayout::dir_ = nullptr;
EigenFastPredictor* PredictorLayout::model_ = nullptr;

TEST_F(PredictorLayout, IsOneBlockOfAllModelFloatsPlusAlignmentPadding) {
  EXPECT_EQ(kModelFloats, 134451u);
  EXPECT_EQ(alignof(EigenFastPredictor), 32u);
  EXPECT_GE(sizeof(EigenFastPredictor), kModelFloats * sizeof(float));
  // Only the padding that 32-byte alignment forces: after y_scale and at the end.
  EXPECT_LT(sizeof(EigenFastPredictor), kModelFloats * sizeof(float) + 64);
}

TEST_F(PredictorLayout, FieldsInDeclaredOrderAndMultiValueFieldsOn32Bytes) {
  const EigenFastPredictor& m = *model_;
  const void* fields[] = {m.x_mean.data(), m.x_scale.data(), m.x_inv_scale.data(), &m.y_mean,
                          &m.y_scale,      m.w0.data(),      m.b0.data(),          &m.hidden,
                          m.w_out.data(),  &m.b_out};
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    EXPECT_LT(address(fields[i - 1]), address(fields[i])) << "field " << i;
  }
  // Nothing, such as a virtual table pointer, may come before x_mean.
  EXPECT_EQ(address(&m), address(m.x_mean.data()));
  EXPECT_LT(address(&m.b_out), address(&m) + sizeof(EigenFastPredictor));
  for (const void* field : {static_cast<const void*>(m.x_mean.data()),
                            static_cast<const void*>(m.x_scale.data()),
                            static_cast<const void*>(m.x_inv_scale.data()),
                            static_cast<const void*>(m.w0.data()),
                            static_cast<const void*>(m.b0.data()),
                            static_cast<const void*>(m.w_out.data())}) {
    EXPECT_EQ(address(field) % 32, 0u);
  }
}

TEST_F(PredictorLayout, EveryWeightRowStartsOn32BytesAndHiddenEntriesAreAdjacent) {
  const EigenFastPredictor& m = *model_;
  for (int i = 0; i < kHiddenDim; ++i) {
    // A row of 16 floats is 64 bytes and one of 128 is 512, both multiples of 32, so an aligned
    // first row keeps the later ones aligned as long as no gaps are inserted.
    ASSERT_EQ(address(m.w0.row(i).data()) % 32, 0u);
  }
  for (std::size_t k = 0; k < m.hidden.size(); ++k) {
    const HiddenLayer& layer = m.hidden[k];
    EXPECT_LT(address(layer.w.data()), address(layer.b.data()));
    EXPECT_EQ(address(layer.b.data()) % 32, 0u);
    EXPECT_EQ(address(&layer), address(&m.hidden[0]) + k * sizeof(HiddenLayer));
    for (int j = 0; j < kHiddenDim; ++j) {
      ASSERT_EQ(address(layer.w.row(j).data()) % 32, 0u);
    }
  }
}

TEST_F(PredictorLayout, ValuesLandNeuronByNeuron) {
  const EigenFastPredictor& m = *model_;
  const testing::ModelValues& v = *values_;
  for (int k = 0; k < kInputDim; ++k) {
    EXPECT_EQ(m.x_mean[k], v.x_mean[k]);
    EXPECT_EQ(m.x_scale[k], v.x_scale[k]);
    EXPECT_EQ(m.x_inv_scale[k], 1.0f / v.x_scale[k]);
  }
  EXPECT_EQ(m.y_mean, v.y_mean[0]);
  EXPECT_EQ(m.y_scale, v.y_scale[0]);
  for (int i = 0; i < kHiddenDim; ++i) {
    for (int k = 0; k < kInputDim; ++k) ASSERT_EQ(m.w0(i, k), v.weights[0][i][k]);
    ASSERT_EQ(m.b0[i], v.biases[0][i]);
    for (int n = 1; n <= kHiddenLayers; ++n) {
      // Layer numbers in the files start at 0 with w0 and b0, so file layer n sits at hidden[n -
      // 1]; layer 9 is the output layer, a single row.
      const HiddenLayer& layer = m.hidden[static_cast<std::size_t>(n - 1)];
      for (int k = 0; k < kHiddenDim; ++k) ASSERT_EQ(layer.w(i, k), v.weights[n][i][k]);
      ASSERT_EQ(layer.b[i], v.biases[n][i]);
    }
    ASSERT_EQ(m.w_out[i], v.weights[9][0][i]);
  }
  EXPECT_EQ(m.b_out, v.biases[9][0]);
}

TEST(PredictorOrientation, FileLineIsNeuronAndPositionIsInput) {
  testing::ModelValues values = testing::random_model_values(11);
  // Clears the first layer only, so the single 1 set below is its one nonzero weight.
  for (auto& row : values.weights[0]) row.assign(16, 0.0f);
  values.weights[0][2][5] = 1.0f;
  TempDir dir;
  testing::write_model_dir(dir, values);
  const auto model = std::make_unique<EigenFastPredictor>(dir.path());
  EXPECT_EQ(model->w0(2, 5), 1.0f);
  // Summing absolute values keeps stray weights of opposite sign from cancelling; a total of 1
  // means every other weight is zero.
  EXPECT_EQ(model->w0.cwiseAbs().sum(), 1.0f);
  // The row-major storage puts weight 5 of neuron 2 at offset 2 * 16 + 5.
  EXPECT_EQ(model->w0.data()[2 * kInputDim + 5], 1.0f);
}

}  // namespace
}  // namespace velorin
