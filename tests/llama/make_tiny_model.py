#!/usr/bin/python3
"""Writes the tiny llama-architecture model of the llama tests.

Random f32 weights (64 wide, 2 layers, 4 heads of which 2 key/value heads,
feed-forward 128), the output tied to the token embeddings, and the
tokenizer of a vocabulary-only GGUF file (llama.cpp's
models/ggml-vocab-llama-spm.gguf). Nothing it says makes sense, but it says
it the way a real model does: a reply ends with the end-of-sequence token
after a few dozen tokens, and it holds whole words only, so it is valid
UTF-8.

How the reply is kept short and clean: dimension 0 of the residual stream
is a constant channel. Every token embedding holds a large value there and
no layer reads or writes it, so after the final norm it reads a positive
number at every position; the output norm scales it. With tied output, a
token's own value in that dimension then acts as a bias on its logit: a
little above the constant for the end-of-sequence token, which then ends
a reply after a few dozen tokens at most, below it for the byte tokens and
the control tokens, which are never chosen. The other output norm weights
have random signs, so a position does not simply predict its own token
again. The figures were tuned by hand against llama-server: every request
of the tests ends with "stop" after 2 to 29 tokens, greedy or sampled.

Usage: PYTHONPATH=<llama.cpp>/gguf-py make_tiny_model.py --vocab VOCAB.gguf --out MODEL.gguf
"""
import argparse

import numpy as np

import gguf

EMBED = 64
LAYERS = 2
HEADS = 4
KV_HEADS = 2
FEED_FORWARD = 128
CONTEXT = 4096
SEED = 20240601

# The constant channel: its value in every embedding, the output norm's
# weight on it, and how far a token's own value departs from the constant.
CHANNEL = 8.0
CHANNEL_GAIN = 2.7
EOS_LIFT = 2.0
UNWANTED_DROP = -1.0
# The layers' output weights are scaled up so that what the layers make of
# the context outweighs the token's own embedding: with the output tied to
# the embeddings, a position would otherwise favour the tokens that favour
# it, and a reply would run in a loop of two tokens.
LAYER_GAIN = 2.0


def tokenizer_fields(reader):
    """The tokenizer.* key-value pairs of a GGUF file, with their types."""
    for name, field in reader.fields.items():
        if name.startswith("tokenizer."):
            sub_type = field.types[-1] if field.types[0] == gguf.GGUFValueType.ARRAY else None
            yield name, field.contents(), field.types[0], sub_type


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", required=True, help="vocabulary-only GGUF file of the llama tokenizer")
    parser.add_argument("--out", required=True, help="where to write the model")
    args = parser.parse_args()

    reader = gguf.GGUFReader(args.vocab)
    token_types = np.array(reader.fields["tokenizer.ggml.token_type"].contents())
    vocab = len(token_types)
    eos = reader.fields["tokenizer.ggml.eos_token_id"].contents()

    rng = np.random.default_rng(SEED)

    def weights(rows, cols, scale=1.0):
        return (rng.standard_normal((rows, cols)) * scale / np.sqrt(cols)).astype(np.float32)

    embeddings = rng.standard_normal((vocab, EMBED)).astype(np.float32)
    embeddings[:, 0] = CHANNEL
    embeddings[eos, 0] = CHANNEL + EOS_LIFT
    unwanted = (token_types == gguf.TokenType.BYTE) | (token_types == gguf.TokenType.CONTROL) | (
        token_types == gguf.TokenType.UNKNOWN)
    unwanted[eos] = False
    embeddings[unwanted, 0] = CHANNEL + UNWANTED_DROP

    output_norm = np.where(rng.random(EMBED) < 0.5, -1.0, 1.0).astype(np.float32)
    output_norm[0] = CHANNEL_GAIN

    head_dim = EMBED // HEADS
    writer = gguf.GGUFWriter(args.out, "llama")
    writer.add_name("brenvik-tiny")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBED)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(KV_HEADS)
    writer.add_rope_dimension_count(head_dim)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(vocab)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    for name, value, value_type, sub_type in tokenizer_fields(reader):
        writer.add_key_value(name, value, value_type, sub_type)

    writer.add_tensor("token_embd.weight", embeddings)
    writer.add_tensor("output_norm.weight", output_norm)
    ones = np.ones(EMBED, dtype=np.float32)
    for layer in range(LAYERS):
        block = f"blk.{layer}"
        attn_output = weights(EMBED, EMBED, LAYER_GAIN)
        ffn_down = weights(EMBED, FEED_FORWARD, LAYER_GAIN)
        # No layer writes to the constant channel, nor reads it.
        attn_output[0, :] = 0
        ffn_down[0, :] = 0
        def reading(rows):
            w = weights(rows, EMBED)
            w[:, 0] = 0
            return w
        writer.add_tensor(f"{block}.attn_norm.weight", ones)
        writer.add_tensor(f"{block}.attn_q.weight", reading(HEADS * head_dim))
        writer.add_tensor(f"{block}.attn_k.weight", reading(KV_HEADS * head_dim))
        writer.add_tensor(f"{block}.attn_v.weight", reading(KV_HEADS * head_dim))
        writer.add_tensor(f"{block}.attn_output.weight", attn_output)
        writer.add_tensor(f"{block}.ffn_norm.weight", ones)
        writer.add_tensor(f"{block}.ffn_gate.weight", reading(FEED_FORWARD))
        writer.add_tensor(f"{block}.ffn_up.weight", reading(FEED_FORWARD))
        writer.add_tensor(f"{block}.ffn_down.weight", ffn_down)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
