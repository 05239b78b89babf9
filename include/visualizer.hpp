// The local dashboard window of portvane.
#pragma once

#include "camera_pipeline.hpp"

namespace vys {

// Shows the pipeline's newest result in a window until the user closes it
// (q, Q, Esc or the window manager) or, live, until the pipeline stops; a
// replay keeps its last frame on screen until closed. Window-system and
// rendering errors propagate.
void runLocalVisualization(const CameraPipeline& pipeline, bool replay);

}  // namespace vys
