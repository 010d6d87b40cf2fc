#!/usr/bin/env python3
"""Writes the seed inputs of the http2_front fuzz target to fuzz/corpus/http2_front/.

Each input is one byte choosing whether the harness sends the client
connection preface first (odd) or not (even), then the client's bytes: HTTP/2
frames with header blocks in plain HPACK (no Huffman coding, no dynamic
table). Run from anywhere: python3 fuzz/h2_seeds.py
"""
import os
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def string(s):
    b = s.encode()
    assert len(b) < 127
    return bytes([len(b)]) + b


def block(method, path, fields=()):
    """A request header block: static-table names, literal values, never indexed."""
    out = b""
    out += {"GET": b"\x82", "POST": b"\x83"}.get(method) or (b"\x02" + string(method))
    out += b"\x86"                       # :scheme http
    out += b"\x04" + string(path)        # :path, name from the static table
    out += b"\x01" + string("localhost")  # :authority
    for name, value in fields:
        out += b"\x00" + string(name) + string(value)
    return out


def request(stream, method, path, body=None, fields=(), pieces=1):
    if body is None:
        return frame(HEADERS, END_HEADERS | END_STREAM, stream, block(method, path, fields))
    fields = tuple(fields) + (("content-length", str(len(body))),)
    out = frame(HEADERS, END_HEADERS, stream, block(method, path, fields))
    step = max(1, -(-len(body) // pieces))
    parts = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, part in enumerate(parts):
        out += frame(DATA, END_STREAM if i == len(parts) - 1 else 0, stream, part)
    return out


settings = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
settings_ack = frame(SETTINGS, ACK, 0)

seeds = {
    "get.bin": b"\x01" + settings + request(1, "GET", "/a?q=1"),
    "post_data.bin": b"\x01" + settings + request(1, "POST", "/v1/chat/completions", b'{"model":1}',
                                                   [("content-type", "application/json")], pieces=2),
    "routes.bin": b"\x01" + settings + settings_ack
    + request(1, "POST", "/i", b"streamed request body", pieces=3)
    + request(3, "GET", "/r")
    + request(5, "POST", "/p", b"read one piece only", pieces=2)
    + request(7, "GET", "/w")
    + request(9, "GET", "/x")
    + request(11, "GET", "/e")
    + request(13, "GET", "/h")
    + request(15, "POST", "/l", b"more than sixteen bytes of body")
    + request(17, "HEAD", "/r")
    + request(19, "POST", "/o", b"left unread"),
    "control.bin": b"\x01" + settings
    + frame(PING, 0, 0, b"12345678")
    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
    + frame(HEADERS, END_HEADERS, 1, block("POST", "/i"))
    + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
    + request(3, "GET", "/a")
    + frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)),
    "continuation.bin": b"\x01" + settings
    + frame(HEADERS, END_STREAM, 1, block("GET", "/a")[:5])
    + frame(CONTINUATION, END_HEADERS, 1, block("GET", "/a")[5:]),
    # Without the harness's preface: the front sniffs the bytes itself.
    "sniffed_h2.bin": b"\x00" + PREFACE + settings + request(1, "GET", "/a"),
    "sniffed_h1.bin": b"\x00PRI / HTTP/1.1\r\nHost: localhost\r\n\r\n",
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "http2_front")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
