// Small engines whose outputs depend on the pixels, shared by the detector and
// pipeline tests.
#pragma once

#include <cstdint>
#include <vector>

#include "onnx_builder.hpp"

namespace testing_support {

// A detector on a side × side letterbox: every network pixel is a candidate
// centred on itself (8 × 16 network pixels) scoring its red value, so a red
// spot in the frame becomes one person box after suppression.
inline onnx_builder::ModelBuilder redSpotModel(int side) {
    const int n = side * side;
    std::vector<float> weights(84 * 3, 0.0f), bias(84, 0.0f), grid(std::size_t(84) * n, 0.0f);
    weights[4 * 3 + 0] = 1.0f;
    for (int i = 0; i < n; ++i) {
        grid[i] = float(i % side) + 0.5f;
        grid[n + i] = float(i / side) + 0.5f;
        grid[2 * n + i] = 8;
        grid[3 * n + i] = 16;
    }
    onnx_builder::ModelBuilder model;
    model.input("images", {int64_t{1}, int64_t{3}, int64_t{side}, int64_t{side}})
        .output("output0", {int64_t{1}, int64_t{84}, int64_t{n}})
        .constant("weights", {84, 3, 1, 1}, weights)
        .constant("bias", {84}, bias)
        .constant("grid", {1, 84, n}, grid)
        .constantInt64("flat", {3}, {1, 84, n})
        .node("Conv", {"images", "weights", "bias"}, {"conv"}, {{"kernel_shape", std::vector<int64_t>{1, 1}}})
        .node("Reshape", {"conv", "flat"}, {"scores"})
        .node("Add", {"scores", "grid"}, {"output0"});
    return model;
}

// A pose estimator that finds nothing: every SimCC bin is zero.
inline onnx_builder::ModelBuilder blindPoseModel() {
    return onnx_builder::constantOutputModel("input", {int64_t{1}, int64_t{3}, int64_t{384}, int64_t{288}},
                                             {{"simcc_x", {1, 133, 576}, std::vector<float>(133 * 576, 0.0f)},
                                              {"simcc_y", {1, 133, 768}, std::vector<float>(133 * 768, 0.0f)}});
}

}  // namespace testing_support
