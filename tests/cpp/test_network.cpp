/*
 * Tests the network's arithmetic from the single activation up to whole predictions. The relu and
 * layer tests use hand-made vectors and layers whose results can be worked out exactly, while the
 * Prediction fixture loads a generated model from disk to check that evaluation allocates nothing
 * and that short inputs are refused.
 */
#include "inference/network.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "allocation_counter.hpp"
#include "model_fixture.hpp"

namespace velorin {
namespace {

TEST(Relu, NegativesBecomePlusZeroWhileMinusZeroAndNanPass) {
  HiddenVector v = HiddenVector::Constant(5.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The inputs cover both zeros, NaN, both infinities and a negative subnormal, each in its own
  // lane; untouched lanes keep 5.
  const float in[] = {-1.0f, -0.0f, nan, 2.0f, 0.0f, -inf, inf, -1e-40f, 3.0f};
  for (int i = 0; i < 9; ++i) v[i] = in[i];
  // Lane 9 onwards checks that the second and later packets are treated alike.
  v[121] = -3.0f;
  v[122] = -0.0f;
  apply_relu(v);
  EXPECT_EQ(v[0], 0.0f);
  // Plus and minus zero compare equal, so only signbit can tell that -1 became +0 while the -0 in
  // lane 1 kept its sign.
  EXPECT_FALSE(std::signbit(v[0]));
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], 2.0f);
  EXPECT_FALSE(std::signbit(v[4]));
  EXPECT_EQ(v[5], 0.0f);
  EXPECT_FALSE(std::signbit(v[5]));
  EXPECT_EQ(v[6], inf);
  EXPECT_FALSE(std::signbit(v[7]));
  EXPECT_EQ(v[8], 3.0f);
  EXPECT_EQ(v[121], 0.0f);
  EXPECT_FALSE(std::signbit(v[121]));
  EXPECT_TRUE(std::signbit(v[122]));
  EXPECT_EQ(v[127], 5.0f);
}

// Layer k scales by k + 2 and adds k, so that the result names the order in
// which the layers ran; small integers keep every step exact in float.
std::unique_ptr<HiddenLayers> counting_layers() {
  // The layers take about half a megabyte (8 x 16512 floats), so they are kept on the heap rather
  // than the stack.
  auto layers = std::make_unique<HiddenLayers>();
  for (int k = 0; k < kHiddenLayers; ++k) {
    (*layers)[static_cast<std::size_t>(k)].w = HiddenWeights::Identity() * float(k + 2);
    (*layers)[static_cast<std::size_t>(k)].b = HiddenVector::Constant(float(k));
  }
  return layers;
}

TEST(RunHiddenLayers, AppliesLayersInOrderAndLeavesResultInCurrent) {
  const auto layers = counting_layers();
  HiddenVector current = HiddenVector::Ones();
  current[7] = -1.0f;  // relu after layer 0 zeroes it: 2 * -1 + 0 < 0
  HiddenVector scratch = HiddenVector::Constant(-99.0f);
  run_hidden_layers(current, scratch, *layers);
  // The same recurrence is run in double. Lane 0 goes 1, 2, 7, 30, 153 and ends at 465109, below
  // 2^24 and so exact in float. Lane 7 goes -1, 0, 1, 6, so a relu missing after layer 0 would
  // change its final value.
  double expected = 1.0;
  double expected_lane7 = -1.0;
  for (int k = 0; k < kHiddenLayers; ++k) {
    expected = (k + 2) * expected + k;
    expected_lane7 = std::max(0.0, (k + 2) * expected_lane7 + k);
  }
  EXPECT_EQ(current[0], static_cast<float>(expected));
  EXPECT_EQ(current[127], static_cast<float>(expected));
  EXPECT_EQ(current[7], static_cast<float>(expected_lane7));
}

TEST(HiddenLayerStep, ProductThenBiasThenRelu) {
  const auto layers = counting_layers();
  HiddenVector in = HiddenVector::Constant(-1.0f);
  in[3] = 4.0f;
  HiddenVector out = HiddenVector::Constant(123.0f);  // must be overwritten, not accumulated
  // Layer 5 multiplies by 7 and adds 5. Applying relu before the bias would leave 5 in lane 0
  // instead of 0, so the test also fixes the order of the steps.
  hidden_layer_step((*layers)[5], in, out);
  EXPECT_EQ(out[3], 7.0f * 4.0f + 5.0f);
  EXPECT_EQ(out[0], 0.0f);  // 7 * -1 + 5 < 0
}

class Prediction : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_model_dir(dir_, testing::random_model_values(3));
    model_ = std::make_unique<EigenFastPredictor>(dir_.path());
  }
  // Declared before the predictor, so the directory is destroyed after it.
  testing::TempDir dir_;
  std::unique_ptr<EigenFastPredictor> model_;
};

TEST_F(Prediction, NetworkEvaluationAndPredictionsAllocateNothing) {
  const std::vector<double> x = {1.5, 0.2, 0.6, 0.8, 0.3, 0.4, 1, 0, 0.6,
                                 0.8, 0, 1, 1, 0, 2.0, 0.01, 1.1, 1.0};
  double unit = 0.0;
  const NetworkFeatures features = make_network_features(x.data(), unit);
  // The count is taken once the input vector and features exist, so building them is not charged
  // to the three calls being measured.
  const std::size_t before = testing::allocations_on_this_thread();
  const float y = evaluate_network(features, *model_);
  const double dv = model_->fast_predict_vector(x);
  const double tmin = model_->fast_predict_vector_tmin(x);
  EXPECT_EQ(testing::allocations_on_this_thread(), before);
  EXPECT_TRUE(std::isfinite(y) && std::isfinite(dv) && std::isfinite(tmin));
}

TEST_F(Prediction, ShortListIsRejectedAsInvalidArgument) {
  // One value fewer than the 18 that the allocation test passes.
  const std::vector<double> x(17, 1.0);
  EXPECT_THROW(model_->fast_predict_vector(x), std::invalid_argument);
  EXPECT_THROW(model_->fast_predict_vector_tmin(x), std::invalid_argument);
}

}  // namespace
}  // namespace velorin
