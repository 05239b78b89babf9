# The session tool: its timeline series and the real binary on recorded sessions.
portvane_add_test(portvane_session_test
  SOURCES portvane_session_test.cpp ${PROJECT_SOURCE_DIR}/tools/session_timeline.cpp TIMEOUT 300)
target_include_directories(portvane_session_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
add_dependencies(portvane_session_test portvane-session)
