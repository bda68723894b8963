#!/usr/bin/python3
"""Writes the small ONNX models that the key network's tests load:

    key_v6_23_outputs.onnx  input "audio" [1, 330750] -> a softmax over its
                            first 23 samples (one class short of the interface)
    key_v6_24_outputs.onnx  the same over 24 samples: the interface of the real
                            network, but a different file with another digest
    key_v6_input_samples.onnx  the 24-output model with its input named
                            "samples" instead of "audio"
    key_v6_input_double.onnx   ... with a double input
    key_v6_input_short.onnx    ... with an input of [1, 1000]
    key_v6_run_fails.onnx   input "audio" [1, n] reshaped to rows of 11 samples,
                            which a window of 330750 samples cannot fill: every
                            run fails
    key_v6_endless.onnx     input "audio" [1, 330750] -> [1, 24] through a loop
                            whose condition never turns false

    /usr/bin/python3 tools/models/key_v6/make_test_models.py [OUT_DIR]
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "..", "engine", "key", "testdata")
WINDOW_SAMPLES = 330750


def short_output_model(n_outputs, input_name="audio", input_type=TensorProto.FLOAT,
                       input_length=WINDOW_SAMPLES, name=None):
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([n_outputs], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
    ]
    nodes = [helper.make_node("Slice", [input_name, "starts", "ends", "axes"], ["head"])]
    if input_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["head"], ["head32"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Softmax", [nodes[-1].output[0]], ["probabilities"], axis=1))
    graph = helper.make_graph(
        nodes, name or f"key_v6_{n_outputs}_outputs",
        [helper.make_tensor_value_info(input_name, input_type, [1, input_length])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, n_outputs])],
        inits)
    return finish(graph)


def finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zelto-key tools/models/key_v6 tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def run_fails_model():
    nodes = [
        helper.make_node("Reshape", ["audio", "rows"], ["rows_of_11"]),
        helper.make_node("Slice", ["rows_of_11", "starts", "ends", "axes"], ["head"]),
        helper.make_node("Softmax", ["head"], ["probabilities"], axis=1),
    ]
    inits = [
        numpy_helper.from_array(np.array([-1, 11], dtype=np.int64), "rows"),
        numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1, 24], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([0, 1], dtype=np.int64), "axes"),
    ]
    graph = helper.make_graph(
        nodes, "key_v6_run_fails",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 24])],
        inits)
    return finish(graph)


def endless_model():
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Identity", ["v_in"], ["v_out"])],
        "forever",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", TensorProto.FLOAT, [1, 24])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.FLOAT, [1, 24])])
    inits = [
        numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1, 24], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([0, 1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array(True), "always"),
    ]
    graph = helper.make_graph(
        [helper.make_node("Slice", ["audio", "starts", "ends", "axes"], ["head"]),
         helper.make_node("Loop", ["", "always", "head"], ["probabilities"], body=body)],
        "key_v6_endless",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, WINDOW_SAMPLES])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 24])],
        inits)
    return finish(graph)


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT)
    os.makedirs(out, exist_ok=True)
    for n in (23, 24):
        path = os.path.join(out, f"key_v6_{n}_outputs.onnx")
        with open(path, "wb") as f:
            f.write(short_output_model(n).SerializeToString())
        print(f"wrote {path}")
    others = {
        "key_v6_input_samples.onnx": short_output_model(24, input_name="samples", name="key_v6_input_samples"),
        "key_v6_input_double.onnx": short_output_model(24, input_type=TensorProto.DOUBLE, name="key_v6_input_double"),
        "key_v6_input_short.onnx": short_output_model(24, input_length=1000, name="key_v6_input_short"),
        "key_v6_run_fails.onnx": run_fails_model(),
        "key_v6_endless.onnx": endless_model(),
    }
    for name, model in others.items():
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(model.SerializeToString())
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
