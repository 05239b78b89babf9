# Stand-ins for the exported detector and pose models, run through the engine
# wrapper; the test rewrites tensors with the ONNX library's protobuf classes.
find_package(Protobuf REQUIRED)
portvane_add_test(real_model_ops_test SOURCES real_model_ops_test.cpp
  LIBS portvane_onnx_builder ${ONNX_PROTO_LIBRARY} ${Protobuf_LIBRARIES})
target_include_directories(real_model_ops_test SYSTEM PRIVATE ${ONNX_INCLUDE_DIR})
target_compile_definitions(real_model_ops_test PRIVATE ONNX_ML=1 ONNX_NAMESPACE=onnx)
