#include "opencv_onnx_rewrite.hpp"

#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nvinfer1 {
namespace {

using Shape = std::vector<int64_t>;

const onnx::TensorProto* findInitializer(const onnx::GraphProto& graph, const std::string& name) {
    for (const auto& tensor : graph.initializer())
        if (tensor.name() == name) return &tensor;
    return nullptr;
}

// Values of a constant tensor as stored by the builder (typed fields) or by the
// exporters (little-endian raw bytes).
template <typename T, typename Field>
std::vector<T> valuesOf(const onnx::TensorProto& tensor, const Field& typed) {
    if (typed.size() > 0) return std::vector<T>(typed.begin(), typed.end());
    std::vector<T> values(tensor.raw_data().size() / sizeof(T));
    std::memcpy(values.data(), tensor.raw_data().data(), values.size() * sizeof(T));
    return values;
}

std::optional<std::vector<float>> floatConstant(const onnx::GraphProto& graph, const std::string& name) {
    const onnx::TensorProto* tensor = findInitializer(graph, name);
    if (tensor == nullptr || tensor->data_type() != onnx::TensorProto::FLOAT) return std::nullopt;
    return valuesOf<float>(*tensor, tensor->float_data());
}

std::optional<std::vector<int64_t>> int64Constant(const onnx::GraphProto& graph, const std::string& name) {
    const onnx::TensorProto* tensor = findInitializer(graph, name);
    if (tensor == nullptr || tensor->data_type() != onnx::TensorProto::INT64) return std::nullopt;
    return valuesOf<int64_t>(*tensor, tensor->int64_data());
}

void clipBoundsToAttributes(onnx::GraphProto& graph) {
    for (auto& node : *graph.mutable_node()) {
        if (node.op_type() != "Clip" || node.input_size() < 2) continue;
        std::vector<std::pair<std::string, float>> bounds;
        bool constant = true;
        for (int i = 1; i < node.input_size() && constant; ++i) {
            if (node.input(i).empty()) continue;
            const auto value = floatConstant(graph, node.input(i));
            constant = value && value->size() == 1;
            if (constant) bounds.emplace_back(i == 1 ? "min" : "max", value->front());
        }
        if (!constant) continue;
        for (const auto& [name, value] : bounds) {
            auto* attribute = node.add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::FLOAT);
            attribute->set_f(value);
        }
        node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
    }
}

// Moves a constant int64 list from a node's second input to an attribute.
void inputToAttribute(onnx::GraphProto& graph, const std::string& op, const std::string& attributeName) {
    for (auto& node : *graph.mutable_node()) {
        if (node.op_type() != op || node.input_size() < 2) continue;
        const auto values = int64Constant(graph, node.input(1));
        if (!values) continue;
        auto* attribute = node.add_attribute();
        attribute->set_name(attributeName);
        attribute->set_type(onnx::AttributeProto::INTS);
        for (const int64_t value : *values) attribute->add_ints(value);
        node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
    }
}

// Fixed shapes of every tensor that shape inference resolves.
std::map<std::string, Shape> inferredShapes(const onnx::ModelProto& model) {
    onnx::ModelProto inferred = model;
    std::map<std::string, Shape> shapes;
    try {
        onnx::shape_inference::InferShapes(inferred);
    } catch (const std::exception&) {
        return shapes;  // a graph that contradicts its declared shapes is left for OpenCV to report
    }
    const auto add = [&shapes](const onnx::ValueInfoProto& info) {
        Shape dims;
        for (const auto& dim : info.type().tensor_type().shape().dim()) {
            if (!dim.has_dim_value()) return;
            dims.push_back(dim.dim_value());
        }
        if (info.type().tensor_type().has_shape()) shapes[info.name()] = dims;
    };
    for (const auto& info : inferred.graph().input()) add(info);
    for (const auto& info : inferred.graph().value_info()) add(info);
    for (const auto& info : inferred.graph().output()) add(info);
    return shapes;
}

int64_t elementCount(const Shape& dims) {
    int64_t count = 1;
    for (const int64_t dim : dims) count *= dim;
    return count;
}

// The value of a shape computation whose inputs are all known: Shape of a tensor
// of known shape, Slice and Concat of constant int64 lists.
std::optional<std::vector<int64_t>> foldedValue(const onnx::GraphProto& graph, const onnx::NodeProto& node,
                                                const std::map<std::string, Shape>& shapes) {
    if (node.op_type() == "Shape") {
        const auto shape = shapes.find(node.input(0));
        if (shape == shapes.end()) return std::nullopt;
        return shape->second;
    }
    std::vector<std::vector<int64_t>> inputs;
    for (const auto& name : node.input()) {
        auto values = int64Constant(graph, name);
        if (!values) return std::nullopt;
        inputs.push_back(std::move(*values));
    }
    if (node.op_type() == "Concat") {
        std::vector<int64_t> joined;
        for (const auto& values : inputs) joined.insert(joined.end(), values.begin(), values.end());
        return joined;
    }
    // A one-dimensional slice with explicit axes and unit steps, as the exporters
    // write for flatten and view.
    if (node.op_type() != "Slice" || inputs.size() != 4) return std::nullopt;
    const std::vector<int64_t>& data = inputs[0];
    const auto size = static_cast<int64_t>(data.size());
    const auto clamp = [size](int64_t index) { return std::clamp(index < 0 ? index + size : index, int64_t{0}, size); };
    const int64_t begin = clamp(inputs[1].at(0)), end = clamp(inputs[2].at(0));
    return std::vector<int64_t>(data.begin() + begin, data.begin() + std::max(begin, end));
}

// Replaces shape computations by constants, so shape inference reaches past
// reshapes whose target is computed from a shape. One pass in graph order folds
// chains whose first Shape reads a tensor of known shape.
void foldShapeArithmetic(onnx::ModelProto& model) {
    const std::map<std::string, Shape> shapes = inferredShapes(model);
    onnx::GraphProto& graph = *model.mutable_graph();
    std::vector<onnx::NodeProto> kept;
    for (const onnx::NodeProto& node : graph.node()) {
        const auto value = foldedValue(graph, node, shapes);
        if (!value) {
            kept.push_back(node);
            continue;
        }
        onnx::TensorProto& constant = *graph.add_initializer();
        constant.set_name(node.output(0));
        constant.set_data_type(onnx::TensorProto::INT64);
        constant.add_dims(static_cast<int64_t>(value->size()));
        for (const int64_t element : *value) constant.add_int64_data(element);
    }
    graph.clear_node();
    for (const auto& node : kept) *graph.add_node() = node;
}

// `values` of shape `from` broadcast (aligned right) to shape `to`.
std::vector<float> broadcastTo(const std::vector<float>& values, Shape from, const Shape& to) {
    from.insert(from.begin(), to.size() - from.size(), 1);
    const int64_t count = elementCount(to);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int64_t index = 0; index < count; ++index) {
        int64_t rest = index, source = 0, stride = 1;
        for (std::size_t axis = to.size(); axis-- > 0;) {
            const int64_t position = rest % to[axis];
            rest /= to[axis];
            if (from[axis] != 1) source += position * stride;
            stride *= from[axis];
        }
        out[static_cast<std::size_t>(index)] = values[static_cast<std::size_t>(source)];
    }
    return out;
}

bool isBroadcastingOp(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    return node.input_size() == 2 && (op == "Add" || op == "Sub" || op == "Mul" || op == "Div");
}

// Repeats every size-1 axis of `name` that the output has larger; returns the
// name of the repeated tensor and appends the Concat nodes to `nodes`.
std::string repeatToShape(const std::string& name, const Shape& shape, const Shape& out, const std::string& prefix,
                          std::vector<onnx::NodeProto>& nodes) {
    std::string current = name;
    for (std::size_t axis = 0; axis < out.size(); ++axis) {
        if (shape[axis] != 1 || out[axis] == 1) continue;
        onnx::NodeProto concat;
        concat.set_op_type("Concat");
        for (int64_t copy = 0; copy < out[axis]; ++copy) concat.add_input(current);
        current = prefix + "_repeated_" + std::to_string(axis);
        concat.add_output(current);
        concat.set_name(current);
        auto* attribute = concat.add_attribute();
        attribute->set_name("axis");
        attribute->set_type(onnx::AttributeProto::INT);
        attribute->set_i(static_cast<int64_t>(axis));
        nodes.push_back(concat);
    }
    return current;
}

// A constant operand spelled out at the output's shape, as a new initializer.
std::string spelledOut(onnx::GraphProto& graph, const onnx::TensorProto& constant, const Shape& out,
                       const std::string& name) {
    const Shape dims(constant.dims().begin(), constant.dims().end());
    const std::vector<float> values = broadcastTo(valuesOf<float>(constant, constant.float_data()), dims, out);
    onnx::TensorProto& full = *graph.add_initializer();
    full.set_name(name);
    full.set_data_type(onnx::TensorProto::FLOAT);
    for (const int64_t dim : out) full.add_dims(dim);
    for (const float value : values) full.add_float_data(value);
    return name;
}

void spellOutBroadcasts(onnx::ModelProto& model) {
    const std::map<std::string, Shape> shapes = inferredShapes(model);
    onnx::GraphProto& graph = *model.mutable_graph();
    std::vector<onnx::NodeProto> nodes;
    for (onnx::NodeProto node : graph.node()) {
        const auto out = isBroadcastingOp(node) ? shapes.find(node.output(0)) : shapes.end();
        for (int i = 0; out != shapes.end() && i < 2; ++i) {
            const std::string prefix = node.output(0) + "_" + std::to_string(i);
            const onnx::TensorProto* constant = findInitializer(graph, node.input(i));
            if (constant != nullptr) {
                const Shape dims(constant->dims().begin(), constant->dims().end());
                if (constant->data_type() == onnx::TensorProto::FLOAT && elementCount(dims) > 1 && dims != out->second)
                    node.set_input(i, spelledOut(graph, *constant, out->second, prefix));
                continue;
            }
            const auto shape = shapes.find(node.input(i));
            if (shape != shapes.end() && shape->second.size() == out->second.size())
                node.set_input(i, repeatToShape(node.input(i), shape->second, out->second, prefix, nodes));
        }
        nodes.push_back(node);
    }
    graph.clear_node();
    for (const auto& node : nodes) *graph.add_node() = node;
}

}  // namespace

void rewriteForOpenCv(onnx::ModelProto& model) {
    // Shape inference needs the graph as valid for its opset, so these come first.
    foldShapeArithmetic(model);
    spellOutBroadcasts(model);
    onnx::GraphProto& graph = *model.mutable_graph();
    clipBoundsToAttributes(graph);
    inputToAttribute(graph, "Split", "split");
    inputToAttribute(graph, "Squeeze", "axes");
}

}  // namespace nvinfer1
