# The door mask tool: command line and writer tests (no window).
set(sillpen_annotator ${PROJECT_SOURCE_DIR}/tools/door_mask_annotator.cpp)
portvane_add_test(sillpen_test SOURCES sillpen_test.cpp ${sillpen_annotator} LIBS xcb TIMEOUT 300)
target_include_directories(sillpen_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
add_dependencies(sillpen_test sillpen)

# The door mask tool in real windows under Xvfb: x11_probe (portvane.cmake)
# takes screenshots and closes or destroys windows; the camera is simulated.
get_property(v4l2sim_preload GLOBAL PROPERTY V4L2SIM_PRELOAD)
# Sanitizer builds: what fontconfig keeps until exit is not ours to free.
portvane_add_test(sillpen_window_test SOURCES sillpen_window_test.cpp ${sillpen_annotator} LIBS xcb LABELS gui
                  TIMEOUT 900 ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
target_include_directories(sillpen_window_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(sillpen_window_test PRIVATE PORTVANE_X11_PROBE="$<TARGET_FILE:x11_probe>"
                           PORTVANE_V4L2SIM_PRELOAD="${v4l2sim_preload}")
add_dependencies(sillpen_window_test sillpen x11_probe v4l2sim)

# The door mask tool compiles the same reader without the brightness gate.
portvane_add_test(sillpen_config_test STANDALONE
  SOURCES sillpen_config_test.cpp ${PROJECT_SOURCE_DIR}/src/config.cpp
  LIBS nlohmann_json::nlohmann_json)
target_compile_definitions(sillpen_config_test PRIVATE VYS_DOOR_MASK_TOOL)
target_include_directories(sillpen_config_test PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/support)
