// The demo's engines: ONNX models with the tensor names, shapes and layouts of the real
// person detector and whole-body pose estimator that find the demo scene's colour-coded
// people by their colours. Every output is computed from the input pixels.
#pragma once

#include <filesystem>

#include "onnx_builder.hpp"

namespace demo {

// "images" [1, 3, 640, 640] (RGB in [0, 1]) -> "output0" [1, 84, 8400]: one candidate per
// person slot (box centre, size and person score in network pixels), every other
// candidate and class zero.
onnx_builder::ModelBuilder detectorModel();

// "input" [1, 3, 384, 288] (normalised BGR planes) -> "simcc_x" [1, 133, 576] and
// "simcc_y" [1, 133, 768]: per keypoint the column and row profiles of its code colour,
// peaked at the disc centre, two bins per crop pixel.
onnx_builder::ModelBuilder poseModel();

// Writes "yolo11s.engine" and "rtmw_l_384.engine" into `directory` (created if missing).
void writeEngines(const std::filesystem::path& directory);

}  // namespace demo
