// Small stand-ins for the exported YOLO11s and RTMW-L models: the same operator
// set, opset variants, tensor names and output layouts as the real exports, run
// through the engine wrapper, the detector and the pose estimator.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

#include "detector.hpp"
#include "onnx_builder.hpp"
#include "pose_engine.hpp"
#include "temp_dir.hpp"
#include "trt_engine.hpp"

namespace {

using onnx_builder::Attribute;
using onnx_builder::ModelBuilder;
using Ints = std::vector<int64_t>;
using Floats = std::vector<float>;

// Records the operator types a model uses, so each test can prove its list.
class Graph {
  public:
    explicit Graph(int64_t opset) : opset_(opset), model_(opset) {}

    Graph& node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                const std::vector<Attribute>& attributes = {}) {
        ops_.insert(op);
        model_.node(op, inputs, outputs, attributes);
        return *this;
    }
    std::string ints(const std::string& name, const Ints& values, const Ints& shape) {
        // Returns the constant's name, so it can be used inline as a node input.
        model_.constantInt64(name, shape, values);
        return name;
    }
    std::string floats(const std::string& name, const Floats& values, const Ints& shape) {
        model_.constant(name, shape, values);
        return name;
    }

    // Operators whose axes or sizes moved from attributes to inputs at opset 13.
    void split(const std::string& input, const std::vector<std::string>& outputs, const Ints& sizes, int64_t axis) {
        // The helper constants are named after the first output, which keeps their names unique
        // when split is called more than once.
        if (opset_ >= 13)
            node("Split", {input, ints(outputs.front() + "_sizes", sizes, {int64_t(sizes.size())})}, outputs,
                 {{"axis", axis}});
        else
            node("Split", {input}, outputs, {{"axis", axis}, {"split", sizes}});
    }
    void axesOp(const std::string& op, const std::string& input, const std::string& output, const Ints& axes) {
        if (opset_ >= 13)
            node(op, {input, ints(output + "_axes", axes, {int64_t(axes.size())})}, {output});
        else
            node(op, {input}, {output}, {{"axes", axes}});
    }
    // Before opset 13 a softmax normalises everything after its axis, so the
    // exporter moves an inner axis last around it.
    void softmax(const std::string& input, const std::string& output, int64_t axis, int64_t rank) {
        if (opset_ >= 13 || axis == rank - 1) {
            node("Softmax", {input}, {output}, {{"axis", axis}});
            return;
        }
        // For example, with axis 1 and rank 4, toLast is [0, 2, 3, 1]. Since back[toLast[a]] = a,
        // back is the inverse permutation [0, 3, 1, 2], which restores the original axis order
        // after the softmax on the last axis.
        Ints toLast, back(static_cast<std::size_t>(rank));
        for (int64_t a = 0; a < rank; ++a)
            if (a != axis) toLast.push_back(a);
        toLast.push_back(axis);
        for (int64_t a = 0; a < rank; ++a) back[static_cast<std::size_t>(toLast[static_cast<std::size_t>(a)])] = a;
        node("Transpose", {input}, {output + "_last"}, {{"perm", toLast}});
        node("Softmax", {output + "_last"}, {output + "_soft"}, {{"axis", rank - 1}});
        node("Transpose", {output + "_soft"}, {output}, {{"perm", back}});
    }
    // Nearest-neighbour doubling as the exporters write it for nn.Upsample.
    void upsample(const std::string& input, const std::string& output) {
        // Before opset 13, Resize takes a roi input, here an empty float tensor. At opset 13 and
        // above an empty name leaves that input out. The scales {1, 1, 2, 2} double height and
        // width only.
        const std::string roi = opset_ >= 13 ? std::string() : floats(output + "_roi", {}, {0});
        node("Resize", {input, roi, floats(output + "_scales", {1, 1, 2, 2}, {4})}, {output},
             {{"mode", std::string("nearest")},
              {"coordinate_transformation_mode", std::string("asymmetric")},
              {"nearest_mode", std::string("floor")}});
    }
    void conv(const std::string& input, const std::string& output, const Floats& weights, const Ints& shape,
              const Floats& bias, const std::vector<Attribute>& attributes = {}) {
        std::vector<std::string> inputs = {input, floats(output + "_w", weights, shape)};
        // The bias is optional; its length is shape[0], the output channel count.
        if (!bias.empty()) inputs.push_back(floats(output + "_b", bias, {shape[0]}));
        // The exporters always write kernel_shape, and OpenCV DNN requires it.
        std::vector<Attribute> all = {{"kernel_shape", Ints{shape[2], shape[3]}}};
        all.insert(all.end(), attributes.begin(), attributes.end());
        node("Conv", inputs, {output}, all);
    }
    void silu(const std::string& input, const std::string& output) {
        // SiLU is built as x · sigmoid(x), which adds both Sigmoid and Mul to the recorded op set.
        node("Sigmoid", {input}, {output + "_sig"});
        node("Mul", {input, output + "_sig"}, {output});
    }

    ModelBuilder& model() { return model_; }
    const std::set<std::string>& ops() const { return ops_; }

  private:
    int64_t opset_;
    ModelBuilder model_;
    std::set<std::string> ops_;
};

// Deterministic small weights in [-scale, scale].
Floats weights(std::size_t count, float scale, int seed) {
    // The values come from a sine, so they are repeatable for each seed and never exceed scale in
    // magnitude.
    Floats values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = scale * std::sin(0.7f * float(i) + float(seed));
    return values;
}

// ---------------------------------------------------------------------------
// YOLO11s stand-in: "images" [1, 3, 64, 64] -> "output0" [1, 84, 64] (one 8 × 8
// level, stride 8). Its person score at anchor (col 3, row 2) follows the image
// brightness, and its distribution-focal box there is (20, 4)-(36, 36).

constexpr int kYoloSize = 64;
constexpr int kGrid = 8;
constexpr int kAnchors = kGrid * kGrid;
// kTargetAnchor is 19: row 2, column 3, counted row by row on the 8 × 8 grid.
constexpr int kTargetAnchor = 2 * kGrid + 3;
// Number of distribution bins per box side in the box branch.
constexpr int kBins = 16;

Graph yoloModel(int64_t opset) {
    Graph g(opset);
    g.model().input("images", {int64_t{1}, int64_t{3}, int64_t{kYoloSize}, int64_t{kYoloSize}});
    g.model().output("output0", {int64_t{1}, int64_t{84}, int64_t{kAnchors}});

    // Backbone: a stride-8 mean, SiLU, a C3k2-like split and an SPPF-like pool.
    g.conv("images", "stem", Floats(4 * 3 * 8 * 8, 1.0f / 192), {4, 3, 8, 8}, {}, {{"strides", Ints{8, 8}}});
    g.silu("stem", "act");
    // The four channels split into two pairs. The 3 × 3 MaxPool with stride 1 and padding 1 keeps
    // the 8 × 8 size, so Add lines up. For a uniform input each merged channel is 2·SiLU(1).
    g.split("act", {"part_a", "part_b"}, {2, 2}, 1);
    g.node("MaxPool", {"part_b"}, {"pooled"},
           {{"kernel_shape", Ints{3, 3}}, {"strides", Ints{1, 1}}, {"pads", Ints{1, 1, 1, 1}}});
    g.node("Add", {"part_a", "pooled"}, {"merged"});

    // C2PSA-like attention over the 64 positions: one head, query and key of one
    // channel, value of two, split unevenly as the exporter writes it.
    g.conv("merged", "qkv", {1, 0, 0, 1, 1, 0, 0, 1}, {4, 2, 1, 1}, {});
    g.node("Reshape", {"qkv", g.ints("qkv_shape", {1, 1, 4, kAnchors}, {4})}, {"qkv_tokens"});
    // The tokens are split on axis 2 into 1, 1 and 2 rows of 64.
    g.split("qkv_tokens", {"q", "k", "v"}, {1, 1, 2}, 2);
    g.node("Transpose", {"q"}, {"q_t"}, {{"perm", Ints{0, 1, 3, 2}}});
    // q_t [1,1,64,1] times k [1,1,1,64] gives 64 × 64 scores. After the softmax over the last
    // axis, v [1,1,2,64] times attention_t gives [1,1,2,64]. With uniform features the attention
    // is uniform, so the output equals v.
    g.node("MatMul", {"q_t", "k"}, {"qk"});
    g.node("Mul", {"qk", g.floats("attention_scale", {1.0f}, {1})}, {"scores"});
    g.softmax("scores", "attention", 3, 4);
    g.node("Transpose", {"attention"}, {"attention_t"}, {{"perm", Ints{0, 1, 3, 2}}});
    g.node("MatMul", {"v", "attention_t"}, {"attended"});
    g.node("Reshape", {"attended", g.ints("map_shape", {1, 2, kGrid, kGrid}, {4})}, {"attended_map"});

    // Neck: upsample, back down with a strided identity convolution, concatenate.
    g.upsample("attended_map", "up");
    // After upsampling to 16 × 16, an identity 1 × 1 convolution with stride 2 takes every other
    // pixel, bringing the map back to 8 × 8. The Concat then gives four neck channels.
    g.conv("up", "down", {1, 0, 0, 1}, {2, 2, 1, 1}, {}, {{"strides", Ints{2, 2}}});
    g.node("Concat", {"down", "merged"}, {"neck"}, {{"axis", int64_t{1}}});

    // Box branch: distribution logits peaking at (left, top, right, bottom) = (1, 2, 1, 2) cells.
    const Ints distances = {1, 2, 1, 2};
    // The box weights are all zero, so the logits are the bias alone: 20 at bin 1, 2, 1 or 2 for
    // each side and 0 elsewhere. The softmax then gives an almost one-hot distribution.
    Floats boxBias(4 * kBins, 0.0f);
    for (int side = 0; side < 4; ++side) boxBias[std::size_t(side * kBins + distances[side])] = 20.0f;
    g.conv("neck", "box_logits", Floats(4 * kBins * 4, 0.0f), {4 * kBins, 4, 1, 1}, boxBias);
    g.node("Reshape", {"box_logits", g.ints("dfl_shape", {1, 4, kBins, kAnchors}, {4})}, {"dfl_in"});
    // The transpose moves the 16 bins onto axis 1. That axis is where the softmax normalises and
    // where the 1 × 1 convolution with weights 0..15 sums them, giving each side's expected bin.
    g.node("Transpose", {"dfl_in"}, {"dfl_t"}, {{"perm", Ints{0, 2, 1, 3}}});
    g.softmax("dfl_t", "dfl_soft", 1, 4);
    Floats bins(kBins);
    for (int b = 0; b < kBins; ++b) bins[std::size_t(b)] = float(b);
    g.conv("dfl_soft", "dfl_out", bins, {1, kBins, 1, 1}, {});
    g.node("Reshape", {"dfl_out", g.ints("dist_shape", {1, 4, kAnchors}, {3})}, {"distances"});
    g.split("distances", {"lt", "rb"}, {2, 2}, 1);
    Floats anchors(2 * kAnchors);
    // The first 64 values are cell-centre x and the next 64 are cell-centre y. For anchor 19 these
    // are (3.5, 2.5), so the corners are (2.5, 0.5) and (4.5, 4.5), the centre is (3.5, 2.5) and
    // the size is (2, 4) cells. Times stride 8, that is the box (20, 4)–(36, 36).
    for (int a = 0; a < kAnchors; ++a) {
        anchors[std::size_t(a)] = float(a % kGrid) + 0.5f;
        anchors[std::size_t(kAnchors + a)] = float(a / kGrid) + 0.5f;
    }
    g.floats("anchors", anchors, {1, 2, kAnchors});
    g.node("Sub", {"anchors", "lt"}, {"x1y1"});
    g.node("Add", {"anchors", "rb"}, {"x2y2"});
    g.node("Add", {"x1y1", "x2y2"}, {"corner_sum"});
    g.node("Div", {"corner_sum", g.floats("two", {2.0f}, {1})}, {"centre"});
    g.node("Sub", {"x2y2", "x1y1"}, {"size"});
    g.node("Concat", {"centre", "size"}, {"box_cells"}, {{"axis", int64_t{1}}});
    // One stride per anchor, as the head keeps them.
    g.node("Mul", {"box_cells", g.floats("strides", Floats(kAnchors, float(kYoloSize / kGrid)), {1, kAnchors})},
           {"boxes"});

    // Class branch: the person logit is the summed features, kept low everywhere but the target anchor.
    Floats classWeights(80 * 4, 0.0f), classBias(80, -10.0f), classMask(80 * kAnchors, 0.0f);
    for (int c = 0; c < 4; ++c) classWeights[std::size_t(c)] = 1.0f;
    classBias[0] = 0.0f;
    for (int a = 0; a < kAnchors; ++a) classMask[std::size_t(a)] = a == kTargetAnchor ? -3.0f : -20.0f;
    g.conv("neck", "class_map", classWeights, {80, 4, 1, 1}, classBias);
    g.node("Reshape", {"class_map", g.ints("class_shape", {1, 80, kAnchors}, {3})}, {"class_flat"});
    g.node("Add", {"class_flat", g.floats("class_mask", classMask, {1, 80, kAnchors})}, {"class_logits"});
    g.node("Sigmoid", {"class_logits"}, {"class_scores"});
    // The 84 rows are four box rows followed by 80 class scores.
    g.node("Concat", {"boxes", "class_scores"}, {"output0"}, {{"axis", int64_t{1}}});
    return g;
}

// Each test compares this set exactly with graph.ops(), so a node of a new type needs an entry
// here.
const std::set<std::string> kYoloOps = {"Add",     "Concat", "Conv",    "Div",     "MatMul", "MaxPool", "Mul",
                                        "Reshape", "Resize", "Sigmoid", "Softmax", "Split",  "Sub",     "Transpose"};

// ---------------------------------------------------------------------------
// RTMW-L stand-in: "input" [batch, 3, 384, 288] -> "simcc_x" [batch, 133, 576],
// "simcc_y" [batch, 133, 768]. Every keypoint's SimCC peak sits at the crop centre.

constexpr int kKeypoints = 133;
// kHidden is the token width, kExpanded is the width of u and v, and kAttention is the width of
// the shared base that q and k come from.
constexpr int kHidden = 8;
constexpr int kExpanded = 16;
constexpr int kAttention = 4;

// ScaleNorm: x / clip(|x|₂ · dim^-½, eps) · g.
void scaleNorm(Graph& g, const std::string& input, const std::string& output, int dim) {
    // keepdims holds the reduced axis at size 1, so the later Div broadcasts per row. Clip is
    // given only its minimum input, which floors the norm at 1e-5.
    g.node("ReduceL2", {input}, {output + "_l2"}, {{"axes", Ints{-1}}, {"keepdims", int64_t{1}}});
    g.node("Mul", {output + "_l2", g.floats(output + "_scale", {1.0f / std::sqrt(float(dim))}, {1})},
           {output + "_norm"});
    g.node("Clip", {output + "_norm", g.floats(output + "_eps", {1e-5f}, {})}, {output + "_clipped"});
    g.node("Div", {input, output + "_clipped"}, {output + "_unit"});
    g.node("Mul", {output + "_unit", g.floats(output + "_g", {1.0f}, {1})}, {output});
}

// torch.flatten(x, 2) with a dynamic batch: the target shape is the input's
// first two dimensions and -1, computed from the input's shape.
void flattenKeypoints(Graph& g, const std::string& input, const std::string& output) {
    // Building the target shape from Shape and Slice keeps the batch dimension symbolic instead of
    // fixing it in a constant.
    g.node("Shape", {input}, {output + "_shape"});
    g.node("Slice",
           {output + "_shape", g.ints(output + "_starts", {0}, {1}), g.ints(output + "_ends", {2}, {1}),
            g.ints(output + "_axes", {0}, {1})},
           {output + "_leading"});
    g.node("Concat", {output + "_leading", g.ints(output + "_rest", {-1}, {1})}, {output + "_target"},
           {{"axis", int64_t{0}}});
    g.node("Reshape", {input, output + "_target"}, {output});
}

// A bias-free linear layer on the last axis.
void linear(Graph& g, const std::string& input, const std::string& output, int in, int out, int seed) {
    // The weights have shape [in, out], so MatMul maps the last axis from in to out for any
    // leading dimensions.
    g.node("MatMul", {input, g.floats(output + "_w", weights(std::size_t(in * out), 0.05f, seed), {in, out})},
           {output});
}

Graph rtmwModel(int64_t opset) {
    using trelvo::kInputHeight;
    using trelvo::kInputWidth;
    Graph g(opset);
    const std::string batch = "batch";
    // The batch dimension is symbolic; the test expects the engine to report it as −1.
    g.model().input("input", {batch, int64_t{3}, int64_t{kInputHeight}, int64_t{kInputWidth}});
    g.model().output("simcc_x", {batch, int64_t{kKeypoints}, int64_t{trelvo::kSimccXBins}});
    g.model().output("simcc_y", {batch, int64_t{kKeypoints}, int64_t{trelvo::kSimccYBins}});

    // CSPNeXt-like backbone: stride-32 stem, SiLU, channel attention, SPP pooling.
    g.conv("input", "stem", Floats(4 * 3 * 32 * 32, 1.0f / 3072), {4, 3, 32, 32}, {}, {{"strides", Ints{32, 32}}});
    g.silu("stem", "act");
    g.node("GlobalAveragePool", {"act"}, {"pooled"});
    // An identity 1 × 1 convolution over the pooled channels, followed by HardSigmoid(x/6 + 0.5),
    // gives one gate per channel, which is then multiplied back onto act.
    g.conv("pooled", "attention_fc", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {4, 4, 1, 1}, {0, 0, 0, 0});
    g.node("HardSigmoid", {"attention_fc"}, {"attention"}, {{"alpha", 1.0f / 6}, {"beta", 0.5f}});
    g.node("Mul", {"act", "attention"}, {"attended"});
    // The 5 × 5 pool with padding 2 keeps the 12 × 9 size. Concatenating it with attended gives c5
    // eight channels.
    g.node("MaxPool", {"attended"}, {"spp"},
           {{"kernel_shape", Ints{5, 5}}, {"strides", Ints{1, 1}}, {"pads", Ints{2, 2, 2, 2}}});
    g.node("Concat", {"attended", "spp"}, {"c5"}, {{"axis", int64_t{1}}});

    // PAFPN-like neck: upsample and a strided 3 × 3 convolution back, added on.
    g.upsample("c5", "up");
    // After upsampling to 24 × 18, a 3 × 3 convolution with stride 2 and padding 1 returns to 12 ×
    // 9, so it can be added to c5.
    g.conv("up", "down", weights(8 * 8 * 9, 0.01f, 1), {8, 8, 3, 3}, Floats(8, 0.0f),
           {{"strides", Ints{2, 2}}, {"pads", Ints{1, 1, 1, 1}}});
    g.node("Add", {"c5", "down"}, {"enc_t"});

    // RTMW head: the coarse map and its pixel-shuffled twice-finer map, each flattened per keypoint.
    g.conv("enc_t", "final", weights(kKeypoints * 8, 0.1f, 2), {kKeypoints, 8, 1, 1}, Floats(kKeypoints, 0.1f));
    g.node("Relu", {"final"}, {"final_relu"});
    flattenKeypoints(g, "final_relu", "feats_t");
    // DepthToSpace with block size 2 turns 8 channels at 12 × 9 into 2 channels at 24 × 18. That
    // branch flattens to 432 = 4·kCoarse values per keypoint.
    g.node("DepthToSpace", {"enc_t"}, {"shuffled"}, {{"blocksize", int64_t{2}}, {"mode", std::string("CRD")}});
    g.conv("shuffled", "final2", weights(kKeypoints * 2, 0.1f, 3), {kKeypoints, 2, 1, 1}, Floats(kKeypoints, 0.1f));
    g.node("Relu", {"final2"}, {"final2_relu"});
    flattenKeypoints(g, "final2_relu", "feats_b");
    constexpr int kCoarse = 12 * 9;
    scaleNorm(g, "feats_t", "mlp_norm", kCoarse);
    // Each branch is projected to kHidden/2 = 4, and the Concat on axis 2 gives tokens of shape
    // [batch, 133, 8].
    linear(g, "mlp_norm", "mlp", kCoarse, kHidden / 2, 4);
    scaleNorm(g, "feats_b", "mlp2_norm", 4 * kCoarse);
    linear(g, "mlp2_norm", "mlp2", 4 * kCoarse, kHidden / 2, 5);
    g.node("Concat", {"mlp", "mlp2"}, {"tokens"}, {{"axis", int64_t{2}}});

    // Gated attention unit (self-attention, SiLU, no relative bias).
    scaleNorm(g, "tokens", "gau_norm", kHidden);
    // The 8-wide tokens project to 2·16 + 4 = 36 values, which the SiLU and Split turn into u, v
    // and base.
    linear(g, "gau_norm", "uv", kHidden, 2 * kExpanded + kAttention, 6);
    g.silu("uv", "uv_act");
    g.split("uv_act", {"u", "v", "base"}, {kExpanded, kExpanded, kAttention}, 2);
    g.axesOp("Unsqueeze", "base", "base4", {2});
    // Base is unsqueezed to [b, 133, 1, 4]. gamma [1, 1, 2, 4] broadcasts it into two rows, and
    // beta offsets them. Splitting along axis 2 and squeezing then yields q and k.
    g.node("Mul", {"base4", g.floats("gamma", weights(2 * kAttention, 1.0f, 7), {1, 1, 2, kAttention})}, {"scaled"});
    g.node("Add", {"scaled", g.floats("beta", weights(2 * kAttention, 0.5f, 8), {2, kAttention})}, {"qk_base"});
    g.split("qk_base", {"q4", "k4"}, {1, 1}, 2);
    g.axesOp("Squeeze", "q4", "q", {2});
    g.axesOp("Squeeze", "k4", "k", {2});
    g.node("Transpose", {"k"}, {"k_t"}, {{"perm", Ints{0, 2, 1}}});
    // q·kᵀ over the keypoints is [b, 133, 133]. It is divided by √4 = 2 and passed through a
    // squared ReLU, then multiplied by v [b, 133, 16] and gated by u.
    g.node("MatMul", {"q", "k_t"}, {"qk"});
    g.node("Div", {"qk", g.floats("sqrt_s", {std::sqrt(float(kAttention))}, {1})}, {"qk_scaled"});
    g.node("Relu", {"qk_scaled"}, {"qk_relu"});
    g.node("Mul", {"qk_relu", "qk_relu"}, {"kernel"});
    g.node("MatMul", {"kernel", "v"}, {"mixed"});
    g.node("Mul", {"u", "mixed"}, {"gated"});
    linear(g, "gated", "gau_o", kExpanded, kHidden, 9);
    // res_scale is all ones; the product is added back as the residual shortcut.
    g.node("Mul", {"tokens", g.floats("res_scale", Floats(kHidden, 1.0f), {kHidden})}, {"shortcut"});
    g.node("Add", {"shortcut", "gau_o"}, {"gau"});

    // Classifiers; a fixed peak at the middle bin outweighs their small values.
    for (const auto& [name, bins] : {std::pair<std::string, int>{"simcc_x", trelvo::kSimccXBins},
                                     std::pair<std::string, int>{"simcc_y", trelvo::kSimccYBins}}) {
        // The seed equals the bin count, so the x and y classifiers get different weights.
        linear(g, "gau", name + "_raw", kHidden, bins, bins);
        Floats peak(std::size_t(bins), 0.0f);
        // The 10 at the middle bin dominates the small classifier outputs, so each keypoint
        // decodes to the crop centre.
        peak[std::size_t(bins / 2)] = 10.0f;
        g.node("Add", {name + "_raw", g.floats(name + "_peak", peak, {bins})}, {name});
    }
    return g;
}

// As with kYoloOps, this must match graph.ops() exactly.
const std::set<std::string> kRtmwOps = {
    "Add",         "Clip",   "Concat",  "Conv",  "DepthToSpace", "Div",     "GlobalAveragePool",
    "HardSigmoid", "MatMul", "MaxPool", "Mul",   "ReduceL2",     "Relu",    "Reshape",
    "Resize",      "Shape",  "Sigmoid", "Slice", "Split",        "Squeeze", "Transpose",
    "Unsqueeze"};

// The model with every float initializer moved to little-endian raw bytes, the
// way the exporters store tensors.
std::string withRawData(const std::string& serialized) {
    onnx::ModelProto model;
    // The model is reparsed so that only the initializers change. Tensors without float_data, such
    // as the int64 constants and the empty roi, are skipped.
    EXPECT_TRUE(model.ParseFromString(serialized));
    for (auto& tensor : *model.mutable_graph()->mutable_initializer()) {
        if (tensor.float_data_size() == 0) continue;
        std::string bytes(sizeof(float) * std::size_t(tensor.float_data_size()), '\0');
        // memcpy copies the floats in host byte order, then float_data is cleared so each value is
        // stored only once.
        std::memcpy(bytes.data(), tensor.float_data().data(), bytes.size());
        tensor.clear_float_data();
        tensor.set_raw_data(bytes);
    }
    return model.SerializeAsString();
}

struct Export {
    // opset selects the graph variant; rawData selects how initializers are stored.
    int64_t opset;
    bool rawData;
};

class RealModelOps : public ::testing::TestWithParam<Export> {
  protected:
    // A fresh non-blocking stream is created for each test and destroyed in TearDown.
    void SetUp() override { ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream_); }

    std::filesystem::path save(Graph& graph, const std::string& name) {
        const auto path = dir_.path() / (name + ".engine");
        const std::string serialized = graph.model().serialize();
        // The serialised ONNX model is written to a file with an .engine name, and that path is
        // what the engine wrapper, the detector and the pose estimator are given.
        std::ofstream(path, std::ios::binary) << (GetParam().rawData ? withRawData(serialized) : serialized);
        return path;
    }

    testing_support::TempDir dir_;
    trelvo::TrtLogger logger_;
    cudaStream_t stream_ = nullptr;
};

TEST_P(RealModelOps, YoloExportRunsThroughTheDetector) {
    Graph graph = yoloModel(GetParam().opset);
    // The exact op set is checked first, so a graph change cannot silently drop an operator the
    // real export uses.
    EXPECT_EQ(graph.ops(), kYoloOps);
    const auto path = save(graph, "yolo11s");

    trelvo::TrtEngine engine(path, logger_);
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{"images"});
    EXPECT_EQ(engine.outputs(), std::vector<std::string>{"output0"});

    vys::Detector detector(path, logger_, 0.5f, 3);
    const cv::Mat white(kYoloSize, kYoloSize, CV_8UC3, cv::Scalar::all(255));
    const std::vector<trelvo::Box> boxes = detector.infer(white, stream_, 0);
    // Only the target anchor clears 0.5. Its centre (28, 20) and size (16, 32) give the corners
    // checked below.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(boxes[0].x1, 20.0f, 1e-3f);
    EXPECT_NEAR(boxes[0].y1, 4.0f, 1e-3f);
    EXPECT_NEAR(boxes[0].x2, 36.0f, 1e-3f);
    EXPECT_NEAR(boxes[0].y2, 36.0f, 1e-3f);
    // Person logit 4 · 2 · SiLU(1) − 3 through the sigmoid.
    const double silu1 = 1.0 / (1.0 + std::exp(-1.0));
    EXPECT_NEAR(boxes[0].score, 1.0 / (1.0 + std::exp(3.0 - 8.0 * silu1)), 1e-4);

    const cv::Mat black(kYoloSize, kYoloSize, CV_8UC3, cv::Scalar::all(0));
    // With no person logit above −3 anywhere, the black frame yields no box.
    EXPECT_TRUE(detector.infer(black, stream_, 0).empty());
}

TEST_P(RealModelOps, RtmwExportRunsThroughThePoseEstimator) {
    // The pose exporter's default opset is 11, one below the detector's lowest.
    Graph graph = rtmwModel(GetParam().opset == 12 ? 11 : GetParam().opset);
    EXPECT_EQ(graph.ops(), kRtmwOps);
    const auto path = save(graph, "rtmw_l_384");

    trelvo::TrtEngine engine(path, logger_);
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{"input"});
    EXPECT_EQ(engine.outputs(), (std::vector<std::string>{"simcc_x", "simcc_y"}));
    // The symbolic batch survives into the engine as −1.
    EXPECT_EQ(engine.shape("input").d[0], -1);

    trelvo::RtmwEngine pose(path, logger_, 160, 120, 2);
    cv::Mat frame(120, 160, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    // Boxes are x1, y1, x2, y2, score, id. Two boxes of different sizes give one batch of two
    // crops.
    const std::vector<trelvo::Box> boxes = {{10, 20, 50, 100, 0.9f, 1}, {70, 10, 150, 110, 0.8f, 2}};
    const std::vector<trelvo::PersonPose> poses = pose.infer(frame, boxes, stream_);
    ASSERT_EQ(poses.size(), 2u);
    for (std::size_t p = 0; p < poses.size(); ++p) {
        // Every keypoint should land on its box centre: (30, 60) for the first person and (110,
        // 60) for the second. Its score should be within 1 of the added peak of 10.
        const float cx = 0.5f * (boxes[p].x1 + boxes[p].x2), cy = 0.5f * (boxes[p].y1 + boxes[p].y2);
        for (int k = 0; k < kKeypoints; ++k) {
            const float* point = poses[p].keypoints.data() + 3 * k;
            ASSERT_NEAR(point[0], cx, 1e-3f) << "person " << p << " keypoint " << k;
            ASSERT_NEAR(point[1], cy, 1e-3f) << "person " << p << " keypoint " << k;
            ASSERT_NEAR(point[2], 10.0f, 1.0f) << "person " << p << " keypoint " << k;
        }
    }
}

// The lowest and highest opsets the exports are made with, tensors stored both ways.
INSTANTIATE_TEST_SUITE_P(Exports, RealModelOps, ::testing::Values(Export{12, false}, Export{17, true}),
                         [](const ::testing::TestParamInfo<Export>& info) {
                             // The cases are named opset12 and opset17_raw.
                             return "opset" + std::to_string(info.param.opset) + (info.param.rawData ? "_raw" : "");
                         });

}  // namespace
