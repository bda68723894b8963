#!/usr/bin/python3
"""Writes the small ONNX models that the runtime loader's tests load:

    add_one.onnx        input "x" float [1, n] -> "y" = x + 1 (float) and
                        "total" = the sum of x (double); custom metadata
                        {"classes": "a,b,c", "version": "3"}
    external.onnx       input "x" float [4] -> "y" = x * w, the four weights
    + external.data     kept as ONNX external data in the second file
    endless_loop.onnx   input "x" float [1] -> "y": a loop whose condition
                        never turns false

    /usr/bin/python3 tools/models/onnx_runtime/make_test_models.py [OUT_DIR]
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "..", "engine", "core", "testdata")
PRODUCER = "zelto-key tools/models/onnx_runtime tests"


def finish(graph, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name=PRODUCER)
    model.ir_version = 7
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    return model


def add_one():
    nodes = [
        helper.make_node("Add", ["x", "one"], ["y"]),
        helper.make_node("Cast", ["x"], ["x64"], to=TensorProto.DOUBLE),
        helper.make_node("ReduceSum", ["x64"], ["total"], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "add_one",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"]),
         helper.make_tensor_value_info("total", TensorProto.DOUBLE, [])],
        [numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")])
    return finish(graph, {"classes": "a,b,c", "version": "3"})


def external():
    weights = numpy_helper.from_array(np.array([1.0, 2.0, 3.0, 4.0], dtype=np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "w"], ["y"])], "external",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])],
        [weights])
    model = finish(graph)
    onnx.external_data_helper.convert_model_to_external_data(
        model, all_tensors_to_one_file=True, location="external.data", size_threshold=0)
    return model


def endless_loop():
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Identity", ["v_in"], ["v_out"])],
        "forever",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.FLOAT, [1])])
    graph = helper.make_graph(
        [helper.make_node("Loop", ["", "always", "x"], ["y"], body=body)], "endless_loop",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        [numpy_helper.from_array(np.array(True), "always")])
    return finish(graph)


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT)
    os.makedirs(out, exist_ok=True)
    for name, make in (("add_one", add_one), ("endless_loop", endless_loop)):
        path = os.path.join(out, f"{name}.onnx")
        onnx.save_model(make(), path)
        print(f"wrote {path}")
    path = os.path.join(out, "external.onnx")
    onnx.save_model(external(), path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location="external.data", size_threshold=0)
    print(f"wrote {path} and external.data")


if __name__ == "__main__":
    main()
