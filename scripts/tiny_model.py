#!/usr/bin/python3
"""Writes a tiny llama-architecture model for testing against a real llama.cpp server.

    tiny_model.py LLAMA_SOURCE_DIR OUT.gguf

The vocabulary is llama.cpp's SentencePiece test vocabulary (models/ggml-vocab-llama-spm.gguf)
and the file is written with llama.cpp's own gguf-py, so the server loads it as it would a
real model. The weights are random from a fixed seed, shaped so that every answer is a string
of plain lower-case English words: a random model otherwise emits byte-fallback pieces and
control tokens, which the server's answer parser may refuse as invalid text.

How: each block's attention output and feed-forward down projections are zero, so the
residual stream at every position is the current token's embedding alone. Every embedding
carries a large constant in dimension 0, which the final norm keeps dominant, and the output
matrix gives a few hundred word tokens a large positive weight in that dimension and all
others (end of text included) a large negative one. Answers therefore run until the server's
token limit, with no end-of-text token.
"""

import pathlib
import re
import sys
import tempfile

N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX = 32768
N_WORDS = 300
SEED = 20260101

CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def import_gguf(llama_dir):
    # gguf-py imports sentencepiece for vocabulary conversion, which is not needed here and
    # not packaged by Debian: an empty module satisfies the import.
    stub = tempfile.mkdtemp(prefix="gguf-stub-")
    pathlib.Path(stub, "sentencepiece.py").write_text("")
    sys.path[:0] = [str(pathlib.Path(llama_dir, "gguf-py")), stub]
    import gguf  # noqa: E402

    return gguf


def read_vocabulary(gguf, llama_dir):
    reader = gguf.GGUFReader(pathlib.Path(llama_dir, "models", "ggml-vocab-llama-spm.gguf"))
    fields = reader.fields

    def value(key):
        return fields[key].contents()

    return {
        "tokens": value("tokenizer.ggml.tokens"),
        "scores": value("tokenizer.ggml.scores"),
        "types": value("tokenizer.ggml.token_type"),
        "bos": value("tokenizer.ggml.bos_token_id"),
        "eos": value("tokenizer.ggml.eos_token_id"),
        "unk": value("tokenizer.ggml.unknown_token_id"),
    }


def word_tokens(vocab, normal_type):
    # SentencePiece marks a word's leading space with U+2581.
    word = re.compile("^\u2581[a-z]{3,}$")
    chosen = [
        i
        for i, (text, kind) in enumerate(zip(vocab["tokens"], vocab["types"]))
        if kind == normal_type and word.match(text)
    ]
    return chosen[:N_WORDS]


def weights(np, n_vocab, words):
    rng = np.random.default_rng(SEED)

    def noise(*shape):
        return rng.normal(0.0, 0.02, shape).astype(np.float32)

    embed = noise(n_vocab, N_EMBD)
    embed[:, 0] = 1.0
    output = noise(n_vocab, N_EMBD)
    output[:, 0] = -2.0
    output[words, 0] = 2.0
    ones = np.ones(N_EMBD, dtype=np.float32)
    tensors = {"token_embd.weight": embed, "output_norm.weight": ones, "output.weight": output}
    for b in range(N_LAYER):
        tensors.update(
            {
                f"blk.{b}.attn_norm.weight": ones,
                f"blk.{b}.attn_q.weight": noise(N_EMBD, N_EMBD),
                f"blk.{b}.attn_k.weight": noise(N_EMBD, N_EMBD),
                f"blk.{b}.attn_v.weight": noise(N_EMBD, N_EMBD),
                f"blk.{b}.attn_output.weight": np.zeros((N_EMBD, N_EMBD), np.float32),
                f"blk.{b}.ffn_norm.weight": ones,
                f"blk.{b}.ffn_gate.weight": noise(N_FF, N_EMBD),
                f"blk.{b}.ffn_up.weight": noise(N_FF, N_EMBD),
                f"blk.{b}.ffn_down.weight": np.zeros((N_EMBD, N_FF), np.float32),
            }
        )
    return tensors


def main():
    llama_dir, out = sys.argv[1], sys.argv[2]
    gguf = import_gguf(llama_dir)
    import numpy as np

    vocab = read_vocabulary(gguf, llama_dir)
    n_vocab = len(vocab["tokens"])
    words = word_tokens(vocab, int(gguf.TokenType.NORMAL))
    if len(words) < N_WORDS:
        sys.exit(f"tiny_model: only {len(words)} word tokens in the vocabulary")

    writer = gguf.GGUFWriter(out, "llama")
    writer.add_name("kestrum-tiny")
    writer.add_file_type(int(gguf.LlamaFileType.ALL_F32))
    writer.add_vocab_size(n_vocab)
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_tokenizer_model("llama")
    writer.add_tokenizer_pre("default")
    writer.add_token_list(vocab["tokens"])
    writer.add_token_scores(vocab["scores"])
    writer.add_token_types(vocab["types"])
    writer.add_bos_token_id(vocab["bos"])
    writer.add_eos_token_id(vocab["eos"])
    writer.add_unk_token_id(vocab["unk"])
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(CHATML)
    for name, data in weights(np, n_vocab, words).items():
        writer.add_tensor(name, data)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
