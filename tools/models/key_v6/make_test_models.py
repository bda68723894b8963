#!/usr/bin/python3
"""Writes the small ONNX models that the key network's tests load:

    key_v6_23_outputs.onnx  input "audio" [1, 330750] -> a softmax over its
                            first 23 samples (one class short of the interface)
    key_v6_24_outputs.onnx  the same over 24 samples: the interface of the real
                            network, but a different file with another digest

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


def short_output_model(n_outputs):
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([n_outputs], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
    ]
    nodes = [
        helper.make_node("Slice", ["audio", "starts", "ends", "axes"], ["head"]),
        helper.make_node("Softmax", ["head"], ["probabilities"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, f"key_v6_{n_outputs}_outputs",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, WINDOW_SAMPLES])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, n_outputs])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zelto-key tools/models/key_v6 tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT)
    os.makedirs(out, exist_ok=True)
    for n in (23, 24):
        path = os.path.join(out, f"key_v6_{n}_outputs.onnx")
        with open(path, "wb") as f:
            f.write(short_output_model(n).SerializeToString())
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
