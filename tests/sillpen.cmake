# The door mask tool: command line and writer tests (no window).
set(sillpen_annotator ${PROJECT_SOURCE_DIR}/tools/door_mask_annotator.cpp)
portvane_add_test(sillpen_test SOURCES sillpen_test.cpp ${sillpen_annotator} LIBS xcb TIMEOUT 300)
target_include_directories(sillpen_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
add_dependencies(sillpen_test sillpen)
