# Session recording at the camera's size: before/after, presets, kills, record sizes.
find_package(ZLIB REQUIRED)
portvane_add_bench(session_recording_bench SOURCES session_recording_bench.cpp LIBS ZLIB::ZLIB)
target_include_directories(session_recording_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
