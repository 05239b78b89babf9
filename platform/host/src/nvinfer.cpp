// TensorRT substitute: an engine is an ONNX model, described through the ONNX
// protobuf classes and run on the CPU with OpenCV DNN.
#include <NvInfer.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <opencv2/dnn.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "opencv_onnx_rewrite.hpp"

namespace nvinfer1 {
namespace {

struct TensorDesc {
    std::string name;
    TensorIOMode mode;
    DataType type;
    std::vector<int64_t> dims;         // -1 where the model names a symbol or leaves it open
    std::vector<std::string> symbols;  // the symbol of each dimension, empty when fixed
};

class EngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

DataType dataTypeOf(const std::string& name, int32_t onnxType) {
    switch (onnxType) {
        case onnx::TensorProto::FLOAT:
            return DataType::kFLOAT;
        case onnx::TensorProto::FLOAT16:
            return DataType::kHALF;
        case onnx::TensorProto::INT8:
            return DataType::kINT8;
        case onnx::TensorProto::INT32:
            return DataType::kINT32;
        case onnx::TensorProto::BOOL:
            return DataType::kBOOL;
        case onnx::TensorProto::UINT8:
            return DataType::kUINT8;
        default:
            throw EngineError("unsupported element type " + std::to_string(onnxType) + " of tensor " + name);
    }
}

int cvDepthOf(DataType type) {
    switch (type) {
        case DataType::kFLOAT:
            return CV_32F;
        case DataType::kHALF:
            return CV_16F;
        case DataType::kINT8:
            return CV_8S;
        case DataType::kINT32:
            return CV_32S;
        default:
            return CV_8U;  // kBOOL and kUINT8: one byte per element
    }
}

TensorDesc describe(const onnx::ValueInfoProto& info, TensorIOMode mode) {
    if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) {
        throw EngineError("tensor " + info.name() + " has no declared shape");
    }
    const auto& tensor = info.type().tensor_type();
    TensorDesc desc{info.name(), mode, dataTypeOf(info.name(), tensor.elem_type()), {}, {}};
    if (tensor.shape().dim_size() > Dims::MAX_DIMS)
        throw EngineError("tensor " + info.name() + " has too many dimensions");
    for (const auto& dim : tensor.shape().dim()) {
        const bool fixed = dim.has_dim_value() && dim.dim_value() >= 0;
        desc.dims.push_back(fixed ? dim.dim_value() : -1);
        desc.symbols.push_back(fixed ? std::string() : dim.dim_param());
    }
    return desc;
}

std::vector<TensorDesc> describeGraph(const onnx::GraphProto& graph) {
    std::vector<TensorDesc> tensors;
    std::vector<std::string> constants;
    for (const auto& init : graph.initializer()) constants.push_back(init.name());
    for (const auto& input : graph.input()) {
        if (std::find(constants.begin(), constants.end(), input.name()) == constants.end()) {
            tensors.push_back(describe(input, TensorIOMode::kINPUT));
        }
    }
    for (const auto& output : graph.output()) tensors.push_back(describe(output, TensorIOMode::kOUTPUT));
    if (graph.output_size() == 0) throw EngineError("the model has no outputs");
    return tensors;
}

Dims toDims(const std::vector<int64_t>& dims) {
    Dims out{static_cast<int32_t>(dims.size()), {}};
    for (size_t i = 0; i < dims.size(); ++i) out.d[i] = static_cast<int32_t>(dims[i]);
    return out;
}

bool hasOpenDims(const std::vector<int64_t>& dims) {
    return std::any_of(dims.begin(), dims.end(), [](int64_t dim) { return dim < 0; });
}

int64_t elementCount(const std::vector<int64_t>& dims) {
    int64_t count = 1;
    for (auto dim : dims) count *= dim;
    return count;
}

// The model with every input dimension fixed to `inputDims` (one entry per I/O input,
// in order) and the output symbols that the inputs bind replaced by their values.
std::string concreteModel(const onnx::ModelProto& model, const std::vector<TensorDesc>& tensors,
                          const std::vector<std::vector<int64_t>>& inputDims) {
    onnx::ModelProto copy = model;
    std::map<std::string, int64_t> bound;
    auto fix = [&](onnx::ValueInfoProto& info, const std::vector<int64_t>* dims) {
        auto* shape = info.mutable_type()->mutable_tensor_type()->mutable_shape();
        for (int i = 0; i < shape->dim_size(); ++i) {
            auto* dim = shape->mutable_dim(i);
            if (dims != nullptr) {
                if (dim->has_dim_param()) bound[dim->dim_param()] = (*dims)[i];
                dim->set_dim_value((*dims)[i]);
            } else if (dim->has_dim_param() && bound.count(dim->dim_param()) != 0) {
                dim->set_dim_value(bound[dim->dim_param()]);
            }
        }
    };
    auto* graph = copy.mutable_graph();
    size_t next = 0;
    for (int i = 0; i < graph->input_size(); ++i) {
        if (next < inputDims.size() && graph->input(i).name() == tensors[next].name) {
            fix(*graph->mutable_input(i), &inputDims[next++]);
        }
    }
    for (int i = 0; i < graph->output_size(); ++i) fix(*graph->mutable_output(i), nullptr);
    rewriteForOpenCv(copy);
    return copy.SerializeAsString();
}

cv::dnn::Net readNet(const std::string& bytes) {
    try {
        return cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    } catch (const cv::Exception& error) {
        throw EngineError("the model cannot be loaded: " + error.err);
    }
}

void logError(ILogger& logger, const std::string& text) { logger.log(ILogger::Severity::kERROR, text.c_str()); }

class Engine final : public ICudaEngine {
  public:
    Engine(ILogger& logger, onnx::ModelProto model, std::vector<TensorDesc> tensors)
        : logger_(logger), model_(std::move(model)), tensors_(std::move(tensors)) {}

    int32_t getNbIOTensors() const noexcept override { return static_cast<int32_t>(tensors_.size()); }

    char const* getIOTensorName(int32_t index) const noexcept override {
        if (index < 0 || index >= getNbIOTensors()) return nullptr;
        return tensors_[index].name.c_str();
    }

    TensorIOMode getTensorIOMode(char const* tensorName) const noexcept override {
        const int index = find(tensorName);
        return index < 0 ? TensorIOMode::kNONE : tensors_[index].mode;
    }

    DataType getTensorDataType(char const* tensorName) const noexcept override {
        const int index = find(tensorName);
        return index < 0 ? DataType::kFLOAT : tensors_[index].type;
    }

    Dims getTensorShape(char const* tensorName) const noexcept override {
        const int index = find(tensorName);
        return index < 0 ? Dims{-1, {}} : toDims(tensors_[index].dims);
    }

    IExecutionContext* createExecutionContext() noexcept override;

    // Index of the I/O tensor, -1 when there is none of that name.
    int find(char const* tensorName) const noexcept {
        if (tensorName == nullptr) return -1;
        for (size_t i = 0; i < tensors_.size(); ++i) {
            if (tensors_[i].name == tensorName) return static_cast<int>(i);
        }
        return -1;
    }

    ILogger& logger() const { return logger_; }
    const onnx::ModelProto& model() const { return model_; }
    const std::vector<TensorDesc>& tensors() const { return tensors_; }

  private:
    ILogger& logger_;
    onnx::ModelProto model_;
    std::vector<TensorDesc> tensors_;
};

class Context final : public IExecutionContext {
  public:
    explicit Context(const Engine& engine) : engine_(engine), addresses_(engine.tensors().size(), nullptr) {
        for (const auto& tensor : engine.tensors()) shapes_.push_back(tensor.dims);
    }

    bool setInputShape(char const* tensorName, Dims const& dims) noexcept override {
        const int index = engine_.find(tensorName);
        if (index < 0) return false;
        const auto& desc = engine_.tensors()[index];
        if (desc.mode != TensorIOMode::kINPUT || dims.nbDims != static_cast<int32_t>(desc.dims.size())) return false;
        std::vector<int64_t> wanted;
        for (int32_t i = 0; i < dims.nbDims; ++i) {
            if (dims.d[i] < 0 || (desc.dims[i] >= 0 && desc.dims[i] != dims.d[i])) return false;
            wanted.push_back(dims.d[i]);
        }
        if (shapes_[index] != wanted) {
            shapes_[index] = wanted;
            resolved_ = false;
        }
        return true;
    }

    Dims getTensorShape(char const* tensorName) const noexcept override {
        const int index = engine_.find(tensorName);
        if (index < 0) return Dims{-1, {}};
        if (engine_.tensors()[index].mode == TensorIOMode::kOUTPUT) resolve();
        return toDims(shapes_[index]);
    }

    bool setTensorAddress(char const* tensorName, void* data) noexcept override {
        const int index = engine_.find(tensorName);
        if (index < 0 || data == nullptr) return false;
        addresses_[index] = data;
        return true;
    }

    bool enqueueV3(cudaStream_t /*stream*/) noexcept override {
        try {
            resolve();
            if (net_.empty()) throw EngineError("the input shapes are incomplete or the model cannot run");
            run();
            return true;
        } catch (const cv::Exception& error) {
            logError(engine_.logger(), "enqueueV3: inference failed: " + error.err);
        } catch (const std::exception& error) {
            logError(engine_.logger(), std::string("enqueueV3: ") + error.what());
        }
        return false;
    }

  private:
    bool inputsKnown() const {
        for (size_t i = 0; i < shapes_.size(); ++i) {
            if (engine_.tensors()[i].mode != TensorIOMode::kINPUT) continue;
            if (hasOpenDims(shapes_[i])) return false;
        }
        return true;
    }

    // Loads the network for the current input shapes and infers the output shapes:
    // symbols bound by an input take its value, anything else comes from a trial run.
    void resolve() const noexcept {
        if (resolved_) return;
        resolved_ = true;
        try {
            net_ = cv::dnn::Net();
            bindOutputSymbols();
            if (!inputsKnown()) return;
            std::vector<std::vector<int64_t>> inputDims;
            for (size_t i = 0; i < shapes_.size(); ++i) {
                if (engine_.tensors()[i].mode == TensorIOMode::kINPUT) inputDims.push_back(shapes_[i]);
            }
            net_ = readNet(concreteModel(engine_.model(), engine_.tensors(), inputDims));
            inferOpenDims();
        } catch (const std::exception& error) {
            net_ = cv::dnn::Net();
            logError(engine_.logger(), std::string("Cannot prepare the model for the input shapes: ") + error.what());
        }
    }

    // Output dimensions named by a symbol that an input dimension also carries.
    void bindOutputSymbols() const {
        const auto& tensors = engine_.tensors();
        std::map<std::string, int64_t> bound;
        for (size_t i = 0; i < tensors.size(); ++i) {
            auto& shape = shapes_[i];
            if (tensors[i].mode == TensorIOMode::kOUTPUT) shape = tensors[i].dims;
            for (size_t d = 0; d < shape.size(); ++d) {
                const auto& symbol = tensors[i].symbols[d];
                if (symbol.empty()) continue;
                if (tensors[i].mode == TensorIOMode::kINPUT) {
                    bound[symbol] = shape[d];
                } else if (bound.count(symbol) != 0) {
                    shape[d] = bound[symbol];
                }
            }
        }
    }

    void inferOpenDims() const {
        if (std::none_of(shapes_.begin(), shapes_.end(), hasOpenDims)) return;
        std::vector<cv::Mat> inputs;
        for (size_t i = 0; i < shapes_.size(); ++i) {
            if (engine_.tensors()[i].mode != TensorIOMode::kINPUT) continue;
            const std::vector<int> sizes(shapes_[i].begin(), shapes_[i].end());
            inputs.emplace_back(sizes, CV_32F, cv::Scalar(0));
            net_.setInput(inputs.back(), engine_.tensors()[i].name);
        }
        std::vector<cv::Mat> results;
        net_.forward(results, outputNames());
        size_t next = 0;
        for (size_t i = 0; i < shapes_.size(); ++i) {
            if (engine_.tensors()[i].mode != TensorIOMode::kOUTPUT) continue;
            const auto& result = results[next++];
            if (!hasOpenDims(shapes_[i])) continue;
            if (result.dims != static_cast<int>(shapes_[i].size())) {
                throw EngineError("cannot infer the shape of output " + engine_.tensors()[i].name);
            }
            for (int d = 0; d < result.dims; ++d) shapes_[i][d] = result.size[d];
        }
    }

    std::vector<cv::String> outputNames() const {
        std::vector<cv::String> names;
        for (const auto& tensor : engine_.tensors()) {
            if (tensor.mode == TensorIOMode::kOUTPUT) names.push_back(tensor.name);
        }
        return names;
    }

    void run() {
        const auto& tensors = engine_.tensors();
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (addresses_[i] == nullptr) throw EngineError("no address bound for tensor " + tensors[i].name);
        }
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i].mode != TensorIOMode::kINPUT) continue;
            const std::vector<int> sizes(shapes_[i].begin(), shapes_[i].end());
            cv::Mat bound(sizes, cvDepthOf(tensors[i].type), addresses_[i]);
            cv::Mat input;
            bound.convertTo(input, CV_32F);
            net_.setInput(input, tensors[i].name);
        }
        std::vector<cv::Mat> results;
        net_.forward(results, outputNames());
        size_t next = 0;
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i].mode != TensorIOMode::kOUTPUT) continue;
            cv::Mat converted;
            results[next++].convertTo(converted, cvDepthOf(tensors[i].type));
            const auto expected = elementCount(shapes_[i]);
            if (static_cast<int64_t>(converted.total()) != expected) {
                throw EngineError("output " + tensors[i].name + " has " + std::to_string(converted.total()) +
                                  " elements, its shape needs " + std::to_string(expected));
            }
            if (!converted.isContinuous()) converted = converted.clone();
            std::memcpy(addresses_[i], converted.data, converted.total() * converted.elemSize());
        }
    }

    const Engine& engine_;
    mutable std::vector<std::vector<int64_t>> shapes_;
    std::vector<void*> addresses_;
    mutable cv::dnn::Net net_;
    mutable bool resolved_ = false;
};

IExecutionContext* Engine::createExecutionContext() noexcept { return new (std::nothrow) Context(*this); }

class Runtime final : public IRuntime {
  public:
    explicit Runtime(ILogger& logger) : logger_(logger) {}

    ICudaEngine* deserializeCudaEngine(void const* blob, std::size_t size) noexcept override {
        try {
            onnx::ModelProto model;
            if (blob == nullptr || size == 0 || size > static_cast<std::size_t>(INT32_MAX) ||
                !model.ParseFromArray(blob, static_cast<int>(size)) || !model.has_graph()) {
                throw EngineError("the data is not a serialized model");
            }
            auto tensors = describeGraph(model.graph());
            // Open dimensions are tried as 1 so the model's operators are checked now.
            std::vector<std::vector<int64_t>> trialDims;
            for (const auto& tensor : tensors) {
                if (tensor.mode != TensorIOMode::kINPUT) continue;
                trialDims.push_back(tensor.dims);
                for (auto& dim : trialDims.back()) dim = dim < 0 ? 1 : dim;
            }
            readNet(concreteModel(model, tensors, trialDims));
            return new Engine(logger_, std::move(model), std::move(tensors));
        } catch (const std::exception& error) {
            logError(logger_, std::string("Engine deserialization failed: ") + error.what());
            return nullptr;
        }
    }

  private:
    ILogger& logger_;
};

}  // namespace

IRuntime* createInferRuntime(ILogger& logger) noexcept { return new (std::nothrow) Runtime(logger); }

}  // namespace nvinfer1
