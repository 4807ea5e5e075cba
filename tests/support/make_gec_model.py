#!/usr/bin/env python3
"""Writes a tiny sequence-to-sequence grammar model folder for tests and benchmarks.

The encoder maps each input token through a table that is the identity except for one known
correction (the piece "▁go" becomes "▁goes"), and hands the mapped ids on as hidden states
[1, n, 1]. The decoder's logits at position i are a one-hot of hidden[i], so greedy decoding copies
the corrected input, end token included. The decoder with past finds its position from the length
of the past decoder key and reads the target from the encoder cache, so it only works when the
cache is handed back exactly. Variants cover the error paths, among them models that load but
fail when run (--fault).
"""

import argparse
import json
import os

import onnx
from onnx import TensorProto, helper

START, END, UNK = 0, 1, 2


def toy_tokenizer():
    words = ["He", "She", "It", "They", "go", "goes", "to", "school", "every", "day", "like", "likes",
             "apples", "The", "the", "results", "was", "were", "good", "is", "are", "fine", "and",
             "we", "We", "a", "an", "test", "this", "This", "that", "home", "work", "walk", "walks"]
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in words]
    vocab += [[chr(c), -5.0] for c in range(33, 127)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for i, t in enumerate(["<pad>", "</s>", "<unk>"])
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "str_rep": "\u2581", "add_prefix_space": True}]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "str_rep": "\u2581", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": UNK, "vocab": vocab},
    }


def const_i64(name, values, dims=None):
    return helper.make_tensor(name, TensorProto.INT64, dims if dims is not None else [len(values)], values)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.counter = [], [], 0

    def tmp(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    def op(self, op_type, inputs, stem="t", **attrs):
        out = self.tmp(stem)
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, values, dims=None, dtype=TensorProto.INT64):
        name = self.tmp("c")
        if dtype == TensorProto.INT64:
            self.inits.append(const_i64(name, values, dims))
        else:
            self.inits.append(helper.make_tensor(name, dtype, dims if dims is not None else [len(values)], values))
        return name

    def scalar(self, value, dtype=TensorProto.INT64):
        return self.const([value], [], dtype)

    def dim(self, tensor, axis):
        shape = self.op("Shape", [tensor])
        return self.op("Gather", [shape, self.scalar(axis)], axis=0)

    def one_hot_logits(self, targets_1d, vocab, slow_from=None, slow_dim=0):
        """targets [t] int64 -> logits [1, t, V] float."""
        col = self.op("Unsqueeze", [targets_1d, self.const([1])])
        eq = self.op("Equal", [col, self.const(list(range(vocab)))])
        logits = self.op("Cast", [eq], to=TensorProto.FLOAT)
        if slow_dim:
            # Work that the runtime cannot fold away (it depends on an input), to make steps slow.
            x = self.op("Cast", [self.op("ReduceSum", [slow_from], keepdims=0)], to=TensorProto.FLOAT)
            x = self.op("Add", [self.op("Mul", [x, self.scalar(0.0, TensorProto.FLOAT)]),
                                self.scalar(0.001, TensorProto.FLOAT)])
            a = self.op("Expand", [x, self.const([slow_dim, slow_dim])])
            b = self.op("Expand", [x, self.const([slow_dim, slow_dim])])
            s = self.op("ReduceSum", [self.op("MatMul", [a, b])], keepdims=0)
            logits = self.op("Add", [logits, self.op("Mul", [s, self.scalar(0.0, TensorProto.FLOAT)])])
        return self.op("Unsqueeze", [logits, self.const([0])], stem="logits3")


def save(path, graph, inputs, outputs):
    model = helper.make_model(
        helper.make_graph(graph.nodes, "gec", inputs, outputs, graph.inits),
        opset_imports=[helper.make_opsetid("", 13)], producer_name="papyrel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def i64_input(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.INT64, dims)


def f32_value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def rename(graph, tensor, name):
    graph.nodes.append(helper.make_node("Identity", [tensor], [name]))
    return name


def build_encoder(path, table, fault):
    g = Graph()
    # "encoder-int32": input_ids declared as int32, which a run with int64 ids is refused.
    ids_type = TensorProto.INT32 if fault == "encoder-int32" else TensorProto.INT64
    mapped = g.op("Gather", [g.const(table), "input_ids"], axis=0)
    hidden = g.op("Cast", [mapped], to=TensorProto.FLOAT)
    if fault == "encoder-2d":
        hidden_dims = ["batch", "seq"]  # hidden states without their hidden dimension
    else:
        hidden = g.op("Unsqueeze", [hidden, g.const([2])])
        hidden_dims = ["batch", "seq", 1]
    rename(g, hidden, "last_hidden_state")
    rename(g, "input_ids", "input_ids_echo")
    # The integer echo comes first: the hidden states are the first float output of rank 3.
    save(path, g, [helper.make_tensor_value_info("input_ids", ids_type, ["batch", "seq"]),
                   i64_input("attention_mask", ["batch", "seq"])],
         [helper.make_tensor_value_info("input_ids_echo", ids_type, ["batch", "seq"]),
          f32_value("last_hidden_state", hidden_dims)])


def targets_at(g, hidden_flat, positions, n, constant_token):
    if constant_token is not None:
        return g.op("Add", [g.op("Mul", [positions, g.scalar(0)]), g.scalar(constant_token)])
    clamped = g.op("Min", [positions, g.op("Sub", [n, g.scalar(1)])])
    return g.op("Cast", [g.op("Gather", [hidden_flat, clamped], axis=0)], to=TensorProto.INT64)


def build_decoder(path, vocab, layers, constant_token, slow_dim, with_present, fault):
    g = Graph()
    t = g.dim("input_ids", 1)
    n = g.dim("encoder_hidden_states", 1)
    hidden_flat = g.op("Reshape", ["encoder_hidden_states", g.const([-1])])
    positions = g.op("Range", [g.scalar(0), t, g.scalar(1)])
    targets = targets_at(g, hidden_flat, positions, n, constant_token)
    logit_vocab = 0 if fault == "empty-vocab" else vocab
    logits = g.one_hot_logits(targets, logit_vocab, "input_ids", slow_dim)
    if fault == "logits-2d":
        logits = g.op("Squeeze", [logits, g.const([0])])
    rename(g, logits, "logits")
    logit_dims = ["dec_seq", logit_vocab] if fault == "logits-2d" else ["batch", "dec_seq", logit_vocab]
    outputs = [f32_value("logits", logit_dims)]
    if with_present:
        tokens = g.op("Reshape", [g.op("Cast", ["input_ids"], to=TensorProto.FLOAT), g.const([1, 1, -1, 1])])
        enc = g.op("Reshape", ["encoder_hidden_states", g.const([1, 1, -1, 1])])
        for layer in range(layers):
            for kind, src in (("decoder.key", tokens), ("decoder.value", tokens), ("encoder.key", enc),
                              ("encoder.value", enc)):
                name = f"present.{layer}.{kind}"
                rename(g, src, name)
                outputs.append(f32_value(name, [1, 1, "len", 1]))
    # "decoder-int32-mask": the mask declared as int32, which a run with an int64 mask is refused.
    mask_type = TensorProto.INT32 if fault == "decoder-int32-mask" else TensorProto.INT64
    save(path, g, [i64_input("input_ids", ["batch", "dec_seq"]), f32_value("encoder_hidden_states", ["batch", "seq", 1]),
                   helper.make_tensor_value_info("encoder_attention_mask", mask_type, ["batch", "seq"])], outputs)


def build_decoder_with_past(path, vocab, layers, constant_token, slow_dim, past_kind, fault):
    g = Graph()
    # "past-int32-ids": its input_ids declared as int32, so the second decoder step is refused.
    ids_type = TensorProto.INT32 if fault == "past-int32-ids" else TensorProto.INT64
    inputs = [helper.make_tensor_value_info("input_ids", ids_type, ["batch", 1]),
              i64_input("encoder_attention_mask", ["batch", "seq"])]
    if past_kind == "reads-hidden":
        inputs.append(f32_value("encoder_hidden_states", ["batch", "seq", 1]))
    input_layers = layers - 1 if past_kind == "fewer-inputs" else layers
    for layer in range(input_layers):
        for kind in ("decoder.key", "decoder.value", "encoder.key", "encoder.value"):
            inputs.append(f32_value(f"past_key_values.{layer}.{kind}", [1, 1, "past", 1]))
    past_dec = "past_key_values.0.decoder.key"
    position = g.dim(past_dec, 2)
    if past_kind == "reads-hidden":
        source = g.op("Reshape", ["encoder_hidden_states", g.const([-1])])
    else:
        source = g.op("Reshape", ["past_key_values.0.encoder.key", g.const([-1])])
    n = g.dim("encoder_attention_mask", 1)
    positions = g.op("Unsqueeze", [position, g.const([0])])
    targets = targets_at(g, source, positions, n, constant_token)
    rename(g, g.one_hot_logits(targets, vocab, "input_ids", slow_dim), "logits")
    outputs = [f32_value("logits", ["batch", 1, vocab])]
    token = g.op("Reshape", [g.op("Cast", ["input_ids"], to=TensorProto.FLOAT), g.const([1, 1, 1, 1])])
    kinds = ["decoder.key", "decoder.value"]
    if past_kind == "four-per-layer":
        kinds += ["encoder.key", "encoder.value"]
    for layer in range(layers):
        src_layer = min(layer, input_layers - 1)
        for kind in kinds:
            past = f"past_key_values.{src_layer}.{kind}"
            value = g.op("Concat", [past, token], axis=2) if kind.startswith("decoder") else past
            name = f"present.{layer}.{kind}" if past_kind != "unnamed" else f"cache_out.{layer}.{kind}"
            rename(g, value, name)
            outputs.append(f32_value(name, [1, 1, "len", 1]))
    save(path, g, inputs, outputs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--tokenizer", help="a tokenizer.json to use instead of the small one")
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--constant-token", type=int, help="the decoders emit only this token")
    p.add_argument("--slow-dim", type=int, default=0, help="add a [d,d]x[d,d] product to every decoder step")
    p.add_argument("--past", default="normal",
                   choices=["normal", "none", "fewer-inputs", "four-per-layer", "unnamed", "reads-hidden"])
    p.add_argument("--truncate", help="cut this file of the folder to half its size")
    p.add_argument("--bad-tokenizer", action="store_true")
    p.add_argument("--fault", choices=["encoder-int32", "encoder-2d", "decoder-int32-mask", "logits-2d", "empty-vocab",
                                       "past-int32-ids"],
                   help="a model that loads but fails when run")
    args = p.parse_args()

    os.makedirs(args.out, exist_ok=True)
    if args.tokenizer:
        with open(args.tokenizer, encoding="utf-8") as f:
            tok = json.load(f)
    else:
        tok = toy_tokenizer()
    pieces = [entry[0] for entry in tok["model"]["vocab"]]
    vocab = len(pieces)
    table = list(range(vocab))
    table[pieces.index("\u2581go")] = pieces.index("\u2581goes")

    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        if args.bad_tokenizer:
            f.write('{"model": {"type": "BPE"}}')
        else:
            json.dump(tok, f, ensure_ascii=False)
    build_encoder(os.path.join(args.out, "encoder_model_int8.onnx"), table, args.fault)
    build_decoder(os.path.join(args.out, "decoder_model_int8.onnx"), vocab, args.layers, args.constant_token,
                  args.slow_dim, args.past != "none", args.fault)
    if args.past != "none":
        build_decoder_with_past(os.path.join(args.out, "decoder_with_past_model_int8.onnx"), vocab, args.layers,
                                args.constant_token, args.slow_dim, args.past, args.fault)
    if args.truncate:
        path = os.path.join(args.out, args.truncate)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.truncate(size // 2)


if __name__ == "__main__":
    main()
