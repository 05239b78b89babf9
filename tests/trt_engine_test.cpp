// TrtEngine, TrtLogger and readBinary over small ONNX engines made by the tests.
#include "trt_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "onnx_builder.hpp"
#include "output_capture.hpp"
#include "temp_dir.hpp"

#if __has_include(<cuda_fault_injection.h>)
#include <cuda_fault_injection.h>
#define PORTVANE_HAS_CUDA_FAULTS 1
#endif

namespace {

using nvinfer1::DataType;
using nvinfer1::Dims32;
using nvinfer1::ILogger;
using onnx_builder::ElementType;
using onnx_builder::ModelBuilder;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StrEq;
using testing::ThrowsMessage;
using trelvo::TrtEngine;
using trelvo::TrtLogger;

Dims32 makeDims(std::vector<int32_t> values) {
    Dims32 dims{static_cast<int32_t>(values.size()), {}};
    for (size_t i = 0; i < values.size(); ++i) dims.d[i] = values[i];
    return dims;
}

std::vector<int32_t> dimsOf(const Dims32& dims) { return std::vector<int32_t>(dims.d, dims.d + dims.nbDims); }

class TrtEngineTest : public testing::Test {
  protected:
    std::filesystem::path save(const std::string& name, const ModelBuilder& model) {
        const auto path = dir.path() / name;
        model.save(path);
        return path;
    }
    // y = 2x + 1 with a dynamic batch: x and y are [batch, 4].
    std::filesystem::path dynamicEngine() {
        return save("affine.engine",
                    onnx_builder::affineModel("x", "y", {std::string("batch"), int64_t{4}}, 2.0f, 1.0f));
    }

    testing_support::TempDir dir;
    // Messages at error level would go to standard error; the tests keep it quiet.
    TrtLogger logger{ILogger::Severity::kINTERNAL_ERROR};
};

TEST(TrtLogger, PrintsUpToItsThreshold) {
    using S = ILogger::Severity;
    const struct {
        S threshold;
        S severity;
        bool printed;
    } cases[] = {
        {S::kWARNING, S::kINTERNAL_ERROR, true}, {S::kWARNING, S::kERROR, true},
        {S::kWARNING, S::kWARNING, true},        {S::kWARNING, S::kINFO, false},
        {S::kWARNING, S::kVERBOSE, false},       {S::kINTERNAL_ERROR, S::kERROR, false},
        {S::kVERBOSE, S::kVERBOSE, true},        {S::kINFO, S::kVERBOSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.threshold) * 10 + static_cast<int>(c.severity));
        TrtLogger logger(c.threshold);
        testing_support::OutputCapture capturedErr(stderr);
        logger.log(c.severity, "engine built");
        const std::string printed = capturedErr.Text();
        EXPECT_EQ(printed, c.printed ? "[TensorRT] engine built\n" : "");
    }
}

TEST(TrtLogger, DefaultThresholdIsWarning) {
    TrtLogger logger;
    testing_support::OutputCapture capturedErr(stderr);
    logger.log(ILogger::Severity::kINFO, "info");
    logger.log(ILogger::Severity::kERROR, "bad");
    EXPECT_EQ(capturedErr.Text(), "[TensorRT] bad\n");
}

TEST(ReadBinary, ReturnsTheWholeFile) {
    testing_support::TempDir dir;
    const std::string content("\x00\x01\xff\nbytes", 9);
    const auto path = dir.write("model.engine", content);
    const auto bytes = trelvo::readBinary(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
}

TEST(ReadBinary, ReportsFilesItCannotRead) {
    testing_support::TempDir dir;
    const auto empty = dir.write("empty.engine", "");
    const auto missing = dir.path() / "missing.engine";
    EXPECT_THAT([&] { trelvo::readBinary(missing); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot open " + missing.string())));
    EXPECT_THAT([&] { trelvo::readBinary(empty); },
                ThrowsMessage<std::runtime_error>(StrEq("Empty or unreadable engine: " + empty.string())));
    EXPECT_THAT([&] { trelvo::readBinary(dir.path()); },
                ThrowsMessage<std::runtime_error>(StrEq("Empty or unreadable engine: " + dir.path().string())));
}

TEST(ReadBinary, ReportsAFileShorterThanItsSize) {
    // Kernel attribute files claim a page but hold a few bytes.
    const std::filesystem::path attribute = "/sys/devices/system/cpu/online";
    std::error_code error;
    if (std::filesystem::file_size(attribute, error) != 4096) GTEST_SKIP() << "no sysfs attribute file here";
    EXPECT_THAT([&] { trelvo::readBinary(attribute); },
                ThrowsMessage<std::runtime_error>(StrEq("Truncated engine: " + attribute.string())));
}

TEST_F(TrtEngineTest, ConstructionReportsUnusableFiles) {
    const auto missing = dir.path() / "missing.engine";
    const auto empty = dir.write("empty.engine", "");
    const auto text = dir.write("text.engine", "not an engine");
    const std::string model = onnx_builder::affineModel("x", "y", {int64_t{1}, int64_t{4}}, 2.0f, 1.0f).serialize();
    const auto truncated = dir.write("truncated.engine", model.substr(0, model.size() / 2));
    EXPECT_THAT([&] { TrtEngine(missing, logger); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot open " + missing.string())));
    EXPECT_THAT([&] { TrtEngine(empty, logger); },
                ThrowsMessage<std::runtime_error>(StrEq("Empty or unreadable engine: " + empty.string())));
    EXPECT_THAT([&] { TrtEngine(text, logger); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot deserialize " + text.string())));
    EXPECT_THAT([&] { TrtEngine(truncated, logger); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot deserialize " + truncated.string())));
}

TEST_F(TrtEngineTest, DeserializationFailureIsLoggedThroughTheLogger) {
    const auto text = dir.write("text.engine", "not an engine");
    TrtLogger warnings(ILogger::Severity::kWARNING);
    testing_support::OutputCapture capturedErr(stderr);
    EXPECT_THROW(TrtEngine(text, warnings), std::runtime_error);
    EXPECT_THAT(capturedErr.Text(),
                MatchesRegex("\\[TensorRT\\] Engine deserialization failed: .*\n"));
}

TEST_F(TrtEngineTest, ListsTensorsAndTheirDescriptions) {
    ModelBuilder model;
    model.input("images", {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}})
        .input("offsets", {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}})
        .output("sum", {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{4}})
        .output("max", {int64_t{1}, int64_t{1}, int64_t{1}, int64_t{1}})
        .node("Add", {"images", "offsets"}, {"sum"})
        .node("ReduceMax", {"sum"}, {"max"}, {{"axes", std::vector<int64_t>{1, 2, 3}}, {"keepdims", int64_t{1}}});
    TrtEngine engine(save("two.engine", model), logger);
    EXPECT_EQ(engine.inputs(), (std::vector<std::string>{"images", "offsets"}));
    EXPECT_EQ(engine.outputs(), (std::vector<std::string>{"sum", "max"}));
    EXPECT_EQ(dimsOf(engine.shape("max")), (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(engine.dataType("sum"), DataType::kFLOAT);
    for (const auto& name : {"images", "offsets", "sum", "max"}) {
        const auto& item = engine.buffer(name);
        EXPECT_EQ(item.owned, nullptr);
        EXPECT_EQ(item.device, nullptr);
        EXPECT_EQ(item.capacity, 0u);
        EXPECT_EQ(item.required, 0u);
        EXPECT_FALSE(item.external);
    }
}

TEST_F(TrtEngineTest, UnknownTensorNamesThrow) {
    TrtEngine engine(dynamicEngine(), logger);
    const TrtEngine& constant = engine;
    const auto unknown = ThrowsMessage<std::runtime_error>(StrEq("Unknown tensor z"));
    EXPECT_THAT([&] { engine.buffer("z"); }, unknown);
    EXPECT_THAT([&] { constant.buffer("z"); }, unknown);
    EXPECT_THAT([&] { engine.device("z"); }, unknown);
    EXPECT_THAT([&] { engine.bytes("z"); }, unknown);
    EXPECT_THAT([&] { engine.bindExternal("z", nullptr, 4); }, unknown);
    EXPECT_THAT([&] { engine.useOwned("z"); }, unknown);
}

TEST_F(TrtEngineTest, DescriptionsOfUnknownTensorsComeFromTensorRt) {
    // An engine without an expected output must reach its user's own shape check.
    TrtEngine engine(dynamicEngine(), logger);
    EXPECT_EQ(engine.shape("z").nbDims, -1);
    EXPECT_NO_THROW(engine.dataType("z"));
}

TEST_F(TrtEngineTest, DynamicDimensionsMustBeSetBeforePrepare) {
    const auto path = dynamicEngine();
    TrtEngine engine(path, logger);
    EXPECT_EQ(dimsOf(engine.shape("x")), (std::vector<int32_t>{-1, 4}));
    EXPECT_EQ(dimsOf(engine.shape("y")), (std::vector<int32_t>{-1, 4}));
    EXPECT_THAT(
        [&] { engine.prepare(); },
        ThrowsMessage<std::runtime_error>(StrEq("TensorRT dimensions are incomplete for " + path.string() + ":x")));
    EXPECT_THAT(
        [&] {
            engine.setInputShape("x", makeDims({2, 5}));
        },
        ThrowsMessage<std::runtime_error>(StrEq("TensorRT rejected input shape for x")));
    EXPECT_THAT(
        [&] {
            engine.setInputShape("y", makeDims({2, 4}));
        },
        ThrowsMessage<std::runtime_error>(StrEq("TensorRT rejected input shape for y")));
    engine.setInputShape("x", makeDims({2, 4}));
    EXPECT_EQ(dimsOf(engine.shape("y")), (std::vector<int32_t>{2, 4}));
    engine.prepare();
    EXPECT_EQ(engine.bytes("x"), 32u);
    EXPECT_EQ(engine.bytes("y"), 32u);
}

TEST_F(TrtEngineTest, OwnedBuffersGrowButNeverShrink) {
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({2, 4}));
    engine.prepare();
    const auto& x = engine.buffer("x");
    void* first = x.owned;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(x.device, first);
    EXPECT_EQ(x.capacity, 32u);

    engine.prepare();
    EXPECT_EQ(x.owned, first);
    EXPECT_EQ(x.capacity, 32u);

    engine.setInputShape("x", makeDims({5, 4}));
    engine.prepare();
    EXPECT_EQ(x.required, 80u);
    EXPECT_EQ(x.capacity, 80u);
    EXPECT_EQ(x.device, x.owned);
    void* grown = x.owned;

    engine.setInputShape("x", makeDims({1, 4}));
    engine.prepare();
    EXPECT_EQ(x.required, 16u);
    EXPECT_EQ(x.capacity, 80u);
    EXPECT_EQ(x.owned, grown);
    EXPECT_EQ(engine.bytes("y"), 16u);
}

#ifdef PORTVANE_HAS_CUDA_FAULTS
TEST_F(TrtEngineTest, PrepareAllocatesOnlyWhenAShapeGrows) {
    cuda_fault::Scope faults;
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({2, 4}));
    engine.prepare();
    EXPECT_EQ(cuda_fault::callCount("cudaMalloc"), 2);
    engine.prepare();
    engine.setInputShape("x", makeDims({1, 4}));
    engine.prepare();
    EXPECT_EQ(cuda_fault::callCount("cudaMalloc"), 2);
    EXPECT_EQ(cuda_fault::callCount("cudaFree"), 0);
    engine.setInputShape("x", makeDims({3, 4}));
    engine.prepare();
    EXPECT_EQ(cuda_fault::callCount("cudaMalloc"), 4);
    EXPECT_EQ(cuda_fault::callCount("cudaFree"), 2);
}

TEST_F(TrtEngineTest, AllocationFailureIsReportedWithTheCall) {
    cuda_fault::Scope faults;
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({2, 4}));
    cuda_fault::failNthCall("cudaMalloc", 2, cudaErrorMemoryAllocation);
    const std::string pattern =
        "CUDA failure: cudaMalloc\\(&item\\.owned, item\\.required\\) at .*trt_engine\\.cpp:[0-9]+: " +
        std::string(cudaGetErrorString(cudaErrorMemoryAllocation));
    EXPECT_THAT([&] { engine.prepare(); }, ThrowsMessage<std::runtime_error>(MatchesRegex(pattern)));
    EXPECT_NE(engine.buffer("x").owned, nullptr);
    EXPECT_EQ(engine.buffer("y").owned, nullptr);

    // A failed reallocation leaves no pointer to the freed block behind.
    engine.setInputShape("x", makeDims({4, 4}));
    cuda_fault::failNthCall("cudaMalloc", 1, cudaErrorMemoryAllocation);
    EXPECT_THAT([&] { engine.prepare(); }, ThrowsMessage<std::runtime_error>(MatchesRegex(pattern)));
    EXPECT_EQ(engine.buffer("x").owned, nullptr);
    EXPECT_EQ(engine.buffer("x").device, nullptr);
    EXPECT_EQ(engine.buffer("x").capacity, 0u);

    engine.prepare();
    EXPECT_EQ(engine.buffer("x").capacity, 64u);
    EXPECT_EQ(engine.buffer("y").capacity, 64u);
}

TEST_F(TrtEngineTest, FailedFreeOfAGrowingBufferIsReportedWithTheCall) {
    cuda_fault::Scope faults;
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({1, 4}));
    engine.prepare();
    void* first = engine.buffer("x").owned;
    engine.setInputShape("x", makeDims({2, 4}));
    cuda_fault::failNthCall("cudaFree", 1, cudaErrorInvalidValue);
    EXPECT_THAT([&] { engine.prepare(); },
                ThrowsMessage<std::runtime_error>(
                    MatchesRegex("CUDA failure: cudaFree\\(item\\.owned\\) at .*trt_engine\\.cpp:[0-9]+: " +
                                 std::string(cudaGetErrorString(cudaErrorInvalidValue)))));
    // The block was not freed, so the entry still owns it.
    EXPECT_EQ(engine.buffer("x").owned, first);
    EXPECT_EQ(engine.buffer("x").capacity, 16u);
}
#endif

TEST_F(TrtEngineTest, ExternalBuffersMustHoldTheWholeTensor) {
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({2, 4}));
    std::vector<char> memory(32);
    auto& item = engine.bindExternal("y", memory.data(), 32);
    EXPECT_TRUE(item.external);
    engine.prepare();
    EXPECT_EQ(engine.device("y"), memory.data());
    EXPECT_EQ(item.owned, nullptr);
    EXPECT_EQ(item.required, 32u);

    engine.bindExternal("y", memory.data(), 31);
    EXPECT_THAT([&] { engine.prepare(); },
                ThrowsMessage<std::runtime_error>(StrEq("External buffer is too small for y")));
    EXPECT_EQ(item.owned, nullptr);

    auto& owned = engine.useOwned("y");
    EXPECT_FALSE(owned.external);
    EXPECT_EQ(owned.device, nullptr);
    engine.prepare();
    EXPECT_NE(owned.owned, nullptr);
    EXPECT_EQ(owned.device, owned.owned);
    EXPECT_EQ(owned.capacity, 32u);
}

TEST_F(TrtEngineTest, ReturningToOwnedMemoryResizesTheOwnedBlock) {
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({1, 4}));
    engine.prepare();  // y owns 16 bytes
    std::vector<float> external(250);
    engine.bindExternal("y", external.data(), external.size() * sizeof(float));
    engine.setInputShape("x", makeDims({5, 4}));
    engine.prepare();  // the caller's 1000 bytes hold y's 80

    // The caller's byte count says nothing about the engine's own 16-byte block.
    auto& y = engine.useOwned("y");
    engine.prepare();
    EXPECT_EQ(y.capacity, 80u);
    EXPECT_EQ(y.device, y.owned);

    auto* x = static_cast<float*>(engine.device("x"));
    for (int i = 0; i < 20; ++i) x[i] = static_cast<float>(i);
    ASSERT_TRUE(engine.enqueue(nullptr));
    const auto* out = static_cast<const float*>(engine.device("y"));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 2.0f * static_cast<float>(i) + 1.0f) << i;
}

TEST_F(TrtEngineTest, EnqueueNeedsPreparedBuffers) {
    TrtEngine engine(dynamicEngine(), logger);
    engine.setInputShape("x", makeDims({2, 4}));
    EXPECT_THAT([&] { engine.enqueue(nullptr); }, ThrowsMessage<std::runtime_error>(StrEq("No device buffer for x")));
    engine.prepare();
    engine.setInputShape("x", makeDims({3, 4}));
    EXPECT_THAT([&] { engine.enqueue(nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq("Device buffer is too small for x")));
}

TEST_F(TrtEngineTest, UnsupportedDataTypesAreRefused) {
    ModelBuilder model;
    model.input("pixels", {int64_t{1}, int64_t{4}}, ElementType::kUint8)
        .output("y", {int64_t{1}, int64_t{4}})
        .node("Cast", {"pixels"}, {"y"}, {{"to", int64_t{1}}});
    TrtEngine engine(save("bytes.engine", model), logger);
    EXPECT_EQ(engine.dataType("pixels"), DataType::kUINT8);
    EXPECT_THAT([&] { engine.prepare(); }, ThrowsMessage<std::runtime_error>(StrEq("Unsupported TensorRT data type")));
}

TEST_F(TrtEngineTest, BytesCountTheElementSizeOfEachDataType) {
    const struct {
        ElementType element;
        DataType type;
        std::size_t bytes;  // of four elements
    } cases[] = {{ElementType::kFloat16, DataType::kHALF, 8},
                 {ElementType::kInt8, DataType::kINT8, 4},
                 {ElementType::kInt32, DataType::kINT32, 16},
                 {ElementType::kBool, DataType::kBOOL, 4}};
    for (const auto& c : cases) {
        ModelBuilder model;
        model.input("x", {int64_t{1}, int64_t{4}}, c.element)
            .output("y", {int64_t{1}, int64_t{4}})
            .node("Cast", {"x"}, {"y"}, {{"to", int64_t{1}}});
        TrtEngine engine(save("typed.engine", model), logger);
        ASSERT_EQ(engine.dataType("x"), c.type);
        engine.prepare();
        EXPECT_EQ(engine.bytes("x"), c.bytes) << static_cast<int>(c.type);
    }
}

TEST_F(TrtEngineTest, RunsTheModelOnTheBoundBuffers) {
    // 1x1 convolution, 2 channels in, 3 out, on a dynamic batch of 2x2 images.
    const std::vector<float> weights{1, 1, 1, -1, 0.5f, 0};
    const std::vector<float> bias{0, 1, 2};
    TrtEngine engine(save("conv.engine", onnx_builder::pointwiseConvModel(
                                             "input", "output", {std::string("n"), int64_t{2}, int64_t{2}, int64_t{2}},
                                             weights, bias)),
                     logger);
    engine.setInputShape("input", makeDims({2, 2, 2, 2}));
    std::vector<float> input(16);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) - 3.5f;
    engine.bindExternal("input", input.data(), input.size() * sizeof(float));
    engine.prepare();
    EXPECT_EQ(dimsOf(engine.shape("output")), (std::vector<int32_t>{2, 3, 2, 2}));
    ASSERT_EQ(engine.bytes("output"), 24 * sizeof(float));
    ASSERT_TRUE(engine.enqueue(nullptr));

    const auto* output = static_cast<const float*>(engine.device("output"));
    for (int n = 0; n < 2; ++n) {
        for (int o = 0; o < 3; ++o) {
            for (int p = 0; p < 4; ++p) {
                const float a = input[n * 8 + p], b = input[n * 8 + 4 + p];
                const float expected = bias[o] + weights[o * 2] * a + weights[o * 2 + 1] * b;
                EXPECT_FLOAT_EQ(output[n * 12 + o * 4 + p], expected) << n << " " << o << " " << p;
            }
        }
    }
}

TEST_F(TrtEngineTest, ReadsFixedOutputsOfAConstantModel) {
    std::vector<float> values(84 * 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i) - 7.0f;
    TrtEngine engine(save("yolo.engine",
                          onnx_builder::constantOutputModel("images", {int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}},
                                                            {{"output0", {1, 84, 3}, values}})),
                     logger);
    engine.prepare();
    auto* images = static_cast<float*>(engine.device("images"));
    for (int i = 0; i < 3 * 8 * 8; ++i) images[i] = static_cast<float>(i % 7) / 7.0f;
    ASSERT_TRUE(engine.enqueue(nullptr));
    const auto* output = static_cast<const float*>(engine.device("output0"));
    EXPECT_EQ(std::vector<float>(output, output + values.size()), values);
}

TEST_F(TrtEngineTest, ServesAPoseShapedEngineWithADynamicBatch) {
    std::vector<float> simccX(133 * 576, 0.0f), simccY(133 * 768, 0.0f);
    simccX[5] = 0.75f;
    simccY[133 * 768 - 1] = 0.5f;
    const auto path = save(
        "pose.engine",
        onnx_builder::constantOutputModel("input", {std::string("batch"), int64_t{3}, int64_t{384}, int64_t{288}},
                                          {{"simcc_x", {1, 133, 576}, simccX}, {"simcc_y", {1, 133, 768}, simccY}}));
    TrtEngine engine(path, logger);
    EXPECT_EQ(engine.inputs(), (std::vector<std::string>{"input"}));
    EXPECT_EQ(engine.outputs(), (std::vector<std::string>{"simcc_x", "simcc_y"}));
    EXPECT_EQ(dimsOf(engine.shape("input")), (std::vector<int32_t>{-1, 3, 384, 288}));
    engine.setInputShape("input", makeDims({1, 3, 384, 288}));
    engine.prepare();
    EXPECT_EQ(engine.bytes("input"), 331776u * 4);
    EXPECT_EQ(dimsOf(engine.shape("simcc_y")), (std::vector<int32_t>{1, 133, 768}));
    std::fill_n(static_cast<float*>(engine.device("input")), 331776, 0.5f);
    ASSERT_TRUE(engine.enqueue(nullptr));
    const auto* x = static_cast<const float*>(engine.device("simcc_x"));
    const auto* y = static_cast<const float*>(engine.device("simcc_y"));
    EXPECT_EQ(std::vector<float>(x, x + simccX.size()), simccX);
    EXPECT_EQ(std::vector<float>(y, y + simccY.size()), simccY);
}

}  // namespace
