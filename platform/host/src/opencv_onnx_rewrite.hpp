// Rewrites of exported ONNX graphs into forms OpenCV DNN 4.6 reads correctly.
#pragma once

#include <onnx/onnx_pb.h>

namespace nvinfer1 {

// Rewrites a model whose inputs all have fixed shapes, in place:
// - Shape, Slice and Concat of shape lists are folded into constants, so the
//   shapes behind computed reshape targets are known;
// - an Add, Sub, Mul or Div whose operands broadcast gets them at the output's
//   shape: a non-scalar constant spelled out, a size-1 axis of a computed
//   operand repeated by Concat. OpenCV broadcasts only a constant over the
//   channels of an image tensor and takes other mismatched shapes wrongly;
// - Clip bounds given as constant inputs (opset 11 on) become attributes;
// - Split sizes and Squeeze axes given as a constant input (opset 13 on) become
//   attributes; OpenCV ignores the sizes and splits evenly.
void rewriteForOpenCv(onnx::ModelProto& model);

}  // namespace nvinfer1
