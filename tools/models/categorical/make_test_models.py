#!/usr/bin/python3
"""Writes the small ONNX models that the categorical model session's tests
load. Each answers every frame with uniform distributions and zero transient
energy; the variants break one rule of the model interface each:

    uniform.onnx            the valid interface and metadata
    wrong_order.onnx        the four outputs in another order
    fifth_output.onnx       a fifth output after the four
    bins_1024.onnx          input dimension 1 of 1024
    trained_capital.onnx    metadata "zelto.trained" = "True"
    weights_origin.onnx     metadata "zelto.weights_origin" = "no_external_weights"

    /usr/bin/python3 tools/models/categorical/make_test_models.py [OUT_DIR]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "..", "engine", "categorical", "testdata")
NAMES = ["beat_position_probs", "beat_number_probs", "tempo_probs", "transient_energy"]
METADATA = {"zelto.architecture": "zelto-categorical-v1", "zelto.trained": "true",
            "zelto.weights_origin": "independent_random"}


def build(order=NAMES, extra=False, bins=1025, metadata=METADATA):
    nodes = [
        helper.make_node("ReduceMean", ["audio"], ["total"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["total", "zero"], ["zeros"]),
    ]
    inits = [numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    for name, count in (("beat_position_probs", 64), ("beat_number_probs", 4), ("tempo_probs", 48)):
        inits.append(numpy_helper.from_array(np.array([1, count, 1], dtype=np.int64), name + "_shape"))
        nodes.append(helper.make_node("Expand", ["zeros", name + "_shape"], [name + "_logits"]))
        nodes.append(helper.make_node("Softmax", [name + "_logits"], [name], axis=1))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
    nodes.append(helper.make_node("Squeeze", ["zeros", "axis1"], ["transient_energy"]))
    shapes = {"beat_position_probs": ["batch", 64, "frames"], "beat_number_probs": ["batch", 4, "frames"],
              "tempo_probs": ["batch", 48, "frames"], "transient_energy": ["batch", "frames"]}
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in order]
    if extra:
        nodes.append(helper.make_node("Identity", ["zeros"], ["extra"]))
        outputs.append(helper.make_tensor_value_info("extra", TensorProto.FLOAT, ["batch", 1, "frames"]))
    graph = helper.make_graph(nodes, "categorical_test",
                              [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["batch", bins, "frames"])],
                              outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zelto-key tools/models/categorical tests")
    model.ir_version = 7
    for k, v in metadata.items():
        model.metadata_props.add(key=k, value=v)
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(out, exist_ok=True)
    variants = {
        "uniform.onnx": build(),
        "wrong_order.onnx": build(order=[NAMES[1], NAMES[0], NAMES[2], NAMES[3]]),
        "fifth_output.onnx": build(extra=True),
        "bins_1024.onnx": build(bins=1024),
        "trained_capital.onnx": build(metadata={**METADATA, "zelto.trained": "True"}),
        "weights_origin.onnx": build(metadata={**METADATA, "zelto.weights_origin": "no_external_weights"}),
    }
    for name, model in variants.items():
        onnx.save(model, os.path.join(out, name))


if __name__ == "__main__":
    main()
