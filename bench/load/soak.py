#!/usr/bin/env python3
"""Soak run: brenvik between an asyncio client and two asyncio mock servers
(the remote API and the local model server) that inject faults, for a
bounded time, with every reply checked against what the mock sent for it.

Run through run.py: python3 bench/load/run.py --soak [--seconds N]

Pieces (all on 127.0.0.1):
- two mock processes (this file, `mock` sub-command): the remote API and the
  local model server. Every reply is a pure function of the request's soak id
  and fault, which the client writes into its last user message as
  "[soak <id> f<fault>]". Each mock keeps a tally per id (what it received,
  whether it finished its reply, the usage it sent) and writes it to a file
  when it stops.
- brenvik (Release build), with an outbound time limit (TIMEOUT) that ends
  the stalls but no unfaulted stream under load.
- client processes (client_process, run through multiprocessing): 1,000
  streaming slots (SSE, remote and local) and a few
  keep-alive connections of non-streaming requests (bypass and local), each
  slot starting its next request when its last one ends, until the time is up.
- in the middle of the run the local mock is stopped (it stops accepting,
  finishes what it was doing and exits) and started again a few seconds later.

Checks: every complete reply is byte-identical to the mock's (the usage event
left out when brenvik asked for it on the client's behalf); every failed
exchange is a 502 UPSTREAM_ERROR or a stream cut short whose bytes are a
prefix of the mock's; /stats adds up against the client's and the mocks'
counts; brenvik's descriptors and RSS come back to idle after the load.
"""
import asyncio
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import time

LOCAL_MODEL = "local-model"
REMOTE_MODEL = "gpt-4o"
TIMEOUT = 20  # brenvik's server.upstream-timeout-secs in the soak
STALL = TIMEOUT + 10  # how long a stalling mock waits at most

QUESTION = ("Propose how to split the connection pool so that each worker owns its own idle "
            "list, and explain what changes for the retry rule.")

# Faults, by number (the number is what travels in the request).
OK, SLOW, LEAVE, RESET_HEAD, RESET_MID, STALL_HEAD, STALL_MID, BAD_CHUNK = range(8)
FAULT_NAMES = ["ok", "slow-reader", "client-leaves", "reset-before-head", "reset-mid-body",
               "stall-before-head", "stall-mid-body", "bad-chunking"]

# Per mille of requests with each fault, by traffic kind. The local server
# does not stall (it is stopped and started instead).
STREAM_MIX = [(OK, 720), (SLOW, 50), (LEAVE, 50), (RESET_HEAD, 40), (RESET_MID, 50),
              (STALL_HEAD, 10), (STALL_MID, 10), (BAD_CHUNK, 70)]
PLAIN_MIX = [(OK, 760), (SLOW, 50), (RESET_HEAD, 50), (RESET_MID, 50), (STALL_HEAD, 10),
             (STALL_MID, 10), (BAD_CHUNK, 70)]
NO_STALL = {STALL_HEAD: OK, STALL_MID: OK}


def h(*parts):
    return int.from_bytes(hashlib.blake2b(repr(parts).encode(), digest_size=8).digest(), "big")


def pick(mix, rid):
    r = h("fault", rid) % 1000
    for fault, share in mix:
        if r < share:
            return fault
        r -= share
    return OK


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


WORDS = ("pool worker idle list retry rule connection origin deadline socket stream event reply "
         "header chunk timer queue buffer owner thread").split()


def text_of(rid, n, tag):
    return " ".join(WORDS[h(tag, rid, k) % len(WORDS)] for k in range(n))


def usage_of(rid):
    prompt, completion = 100 + h("p", rid) % 900, 1 + h("c", rid) % 400
    return prompt, completion


# ---------------------------------------------------------------- what the mocks send

def plain_reply(rid, model, slow):
    """A chat.completion with usage; slow readers get a longer one (~96 KB)."""
    prompt, completion = usage_of(rid)
    body = {"id": f"chatcmpl-soak{rid}", "object": "chat.completion", "created": 1765800000,
            "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant",
                                                 "content": text_of(rid, 12000 if slow else 40, "m")},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                      "total_tokens": prompt + completion}}
    return compact(body).encode()


def stream_events(rid, model, slow, with_usage):
    """The events of a streamed reply: role, content deltas, finish, the usage
    event when asked for, [DONE]. Slow readers get 120 events of ~1 KB."""
    def chunk(delta, finish=None, usage=None, choices=True):
        body = {"id": f"chatcmpl-soak{rid}", "object": "chat.completion.chunk",
                "created": 1765800000, "model": model,
                "choices": ([{"index": 0, "delta": delta, "finish_reason": finish}] if choices else [])}
        if usage is not None or not choices:
            body["usage"] = usage
        return ("data: " + compact(body) + "\n\n").encode()
    n, words = (120, 150) if slow else (12, 6 + h("w", rid) % 20)
    events = [chunk({"role": "assistant", "content": ""})]
    for k in range(n):
        events.append(chunk({"content": " " + text_of((rid, k), words, "s")}))
    events.append(chunk({}, finish="stop"))
    if with_usage:
        prompt, completion = usage_of(rid)
        events.append(chunk(None, usage={"prompt_tokens": prompt, "completion_tokens": completion,
                                         "total_tokens": prompt + completion}, choices=False))
    events.append(b"data: [DONE]\n\n")
    return events


def stream_pieces(rid, events):
    """How the mock cuts the events into HTTP chunks: mostly one per event,
    some events split in two (mid-line), some pairs joined."""
    pieces, k = [], 0
    while k < len(events):
        e = events[k]
        r = h("cut", rid, k) % 10
        if r < 2 and len(e) > 8:
            at = 1 + h("at", rid, k) % (len(e) - 1)
            pieces += [e[:at], e[at:]]
            k += 1
        elif r < 3 and k + 1 < len(events):
            pieces.append(e + events[k + 1])
            k += 2
        else:
            pieces.append(e)
            k += 1
    return pieces


def expected_stream_body(rid, model, slow, client_asked_usage):
    """What the client must receive: the proxy adds stream_options itself when
    the client sent none, and then leaves the usage event out."""
    events = stream_events(rid, model, slow, True)
    if not client_asked_usage:
        events = [e for e in events if b'"choices":[]' not in e]
    return b"".join(events)


def parse_tag(body):
    req = json.loads(body)
    text = ""
    for m in req.get("messages", []):
        if m.get("role") == "user":
            text = m.get("content") if isinstance(m.get("content"), str) else ""
    at = text.rfind("[soak ")
    rid_s, fault_s = text[at + 6:text.index("]", at)].split()
    return req, int(rid_s), int(fault_s[1:])


# ---------------------------------------------------------------- mock server

class Mock:
    def __init__(self, side, tally_path):
        self.side, self.tally_path = side, tally_path
        self.tally = {}  # id -> record
        self.conns = set()
        self.busy = set()
        self.server = None
        self.stopping = False
        self.unparsed = 0
        self.lag = 0.0

    def rst(self, writer):
        sock = writer.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        writer.transport.abort()

    async def stall(self, reader, rec):
        """Waits for the proxy to give up on this exchange (its time limit)."""
        t0 = time.monotonic()
        try:
            data = await asyncio.wait_for(reader.read(1), STALL)
            rec["peer_closed"] = data == b""
        except asyncio.TimeoutError:
            rec["peer_closed"] = False
        except OSError:
            rec["peer_closed"] = True
        rec["waited"] = round(time.monotonic() - t0, 3)

    async def handle(self, reader, writer):
        self.conns.add(writer)
        try:
            while not self.stopping:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, OSError, asyncio.LimitOverrunError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                if "content-length" in headers:
                    body = await reader.readexactly(int(headers["content-length"]))
                else:
                    body = b""
                    while True:
                        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                        data = await reader.readexactly(size + 2)
                        if size == 0:
                            break
                        body += data[:-2]
                self.busy.add(writer)
                try:
                    keep = await self.answer(reader, writer, body)
                finally:
                    self.busy.discard(writer)
                if not keep:
                    return
        except (asyncio.IncompleteReadError, OSError, asyncio.CancelledError):
            pass
        finally:
            self.conns.discard(writer)
            writer.transport.abort()

    async def answer(self, reader, writer, body):
        try:
            req, rid, fault = parse_tag(body)
        except (ValueError, KeyError, TypeError):
            self.unparsed += 1
            writer.write(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n")
            return True
        stream = bool(req.get("stream"))
        model = req.get("model", "")
        rec = self.tally.setdefault(rid, {"seen": 0, "fault": fault, "stream": stream,
                                          "model": model, "complete": False, "usage": None})
        rec["seen"] += 1
        if fault == RESET_HEAD:
            self.rst(writer)
            return False
        if fault == STALL_HEAD:
            await self.stall(reader, rec)
            return False
        slow = fault == SLOW
        if not stream:
            payload = plain_reply(rid, model, slow)
            if fault == BAD_CHUNK:
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"transfer-encoding: chunked\r\n\r\n")
                half = len(payload) // 2
                writer.write(b"%x\r\n%s\r\n" % (half, payload[:half]))
                writer.write(b"zz-not-a-size\r\n" + payload[half:] + b"\r\n0\r\n\r\n")
                await writer.drain()
                await asyncio.sleep(0.2)
                return False
            chunked = fault in (RESET_MID, STALL_MID) and h("te", rid) % 2 == 0
            if chunked:
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"transfer-encoding: chunked\r\n\r\n")
            else:
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"x-request-id: soak-%d\r\ncontent-length: %d\r\n\r\n" % (rid, len(payload)))
            if fault in (RESET_MID, STALL_MID):
                half = payload[:len(payload) // 2]
                writer.write(b"%x\r\n%s\r\n" % (len(half), half) if chunked else half)
                await writer.drain()
                if fault == RESET_MID:
                    await asyncio.sleep(0.02)
                    self.rst(writer)
                else:
                    await self.stall(reader, rec)
                return False
            writer.write(payload)
            await writer.drain()
            rec["complete"] = True
            rec["usage"] = usage_of(rid)
            return True

        so = req.get("stream_options") or {}
        with_usage = bool(so.get("include_usage"))
        events = stream_events(rid, model, slow, with_usage)
        pieces = stream_pieces(rid, events)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     b"transfer-encoding: chunked\r\n\r\n")
        cut_at = len(pieces) // 2 if fault in (RESET_MID, STALL_MID, BAD_CHUNK) else None
        if fault == LEAVE:
            # Pauses once three whole events are out (the client leaves after two).
            sent = b""
            for k, piece in enumerate(pieces):
                sent += piece
                if sent.count(b"\n\n") >= 3:
                    cut_at = k + 1
                    break
        gap = 0.0 if slow else 0.04
        for k, piece in enumerate(pieces):
            if k == cut_at:
                await writer.drain()
                if fault == RESET_MID:
                    await asyncio.sleep(0.02)
                    self.rst(writer)
                    return False
                if fault == STALL_MID:
                    await self.stall(reader, rec)
                    return False
                if fault == BAD_CHUNK:
                    if h("bad", rid) % 2:
                        writer.write(b"zz-not-a-size\r\n" + piece + b"\r\n")
                    else:  # the chunk's data is not followed by its line end
                        writer.write(b"%x\r\n%sXY" % (len(piece), piece))
                    writer.write(b"0\r\n\r\n")
                    await writer.drain()
                    await asyncio.sleep(0.2)
                    return False
                if fault == LEAVE:
                    # The client has left by now: the proxy should close this
                    # connection well before its time limit.
                    await self.stall(reader, rec)
                    if rec["peer_closed"]:
                        return False
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if gap and k + 1 < len(pieces):
                await writer.drain()
                await asyncio.sleep(gap * (0.5 + (h("g", rid, k) % 100) / 100))
        writer.write(b"0\r\n\r\n")
        try:
            await writer.drain()
        except OSError:
            rec["write_failed"] = True
            return False
        rec["complete"] = True
        if with_usage:
            rec["usage"] = usage_of(rid)
        return True

    async def stop(self):
        """Stops accepting, closes idle keep-alive connections, lets the
        replies under way finish, then writes the tally."""
        self.stopping = True
        self.server.close()
        for w in list(self.conns):
            if w not in self.busy:
                w.transport.abort()
        end = time.monotonic() + STALL + 5
        while self.busy and time.monotonic() < end:
            await asyncio.sleep(0.05)
        with open(self.tally_path, "w") as f:
            json.dump({"side": self.side, "unparsed": self.unparsed, "lag": self.lag,
                       "tally": {str(k): v for k, v in self.tally.items()}}, f)

    async def measure_lag(self):
        """How late the event loop runs a 50 ms timer (the mock's own delay
        in seeing what brenvik does)."""
        while True:
            t = time.monotonic()
            await asyncio.sleep(0.05)
            self.lag = max(self.lag, time.monotonic() - t - 0.05)

    async def main(self, port):
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, done.set)
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", port, backlog=4096,
                                                 reuse_address=True, limit=1 << 20)
        lag = asyncio.create_task(self.measure_lag())
        await done.wait()
        lag.cancel()
        await self.stop()


# ---------------------------------------------------------------- client

class Reply:
    __slots__ = ("status", "body", "complete", "error", "left")

    def __init__(self):
        self.status, self.body, self.complete, self.error, self.left = 0, b"", False, None, False


async def read_reply(reader, slow=False, leave_after=None):
    """Reads one reply; the body is de-chunked. `complete` when it ended as
    its framing says; a stream cut short leaves complete False."""
    r = Reply()
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, OSError, asyncio.LimitOverrunError) as e:
        r.error = f"no head: {type(e).__name__}"
        return r
    lines = head.decode("latin-1").split("\r\n")
    r.status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = bytearray()
    try:
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await reader.readuntil(b"\r\n")
                    r.complete = True
                    break
                if slow:
                    left = size
                    while left:
                        piece = await reader.readexactly(min(512, left))
                        body += piece
                        left -= len(piece)
                        await asyncio.sleep(0.004)
                    await reader.readexactly(2)
                else:
                    body += (await reader.readexactly(size + 2))[:-2]
                if leave_after is not None and body.count(b"\n\n") >= leave_after:
                    r.left = True
                    break
        else:
            n = int(headers.get("content-length", "0"))
            while len(body) < n:
                piece = await reader.read(min(512 if slow else 65536, n - len(body)))
                if not piece:
                    raise asyncio.IncompleteReadError(bytes(body), n)
                body += piece
                if slow:
                    await asyncio.sleep(0.004)
            r.complete = True
    except (asyncio.IncompleteReadError, OSError, ValueError, asyncio.LimitOverrunError) as e:
        r.error = f"cut: {type(e).__name__}"
    r.body = bytes(body)
    return r


def request_bytes(port, rid, fault, model, stream, bypass, ask_usage):
    msg = {"model": model, "messages": [
        {"role": "system", "content": "You are a careful assistant."},
        {"role": "user", "content": f"{QUESTION} [soak {rid} f{fault}]"}]}
    if stream:
        msg["stream"] = True
        if ask_usage:
            msg["stream_options"] = {"include_usage": True}
    body = compact(msg).encode()
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n"
            f"authorization: Bearer sk-soak\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n")
    if bypass:
        head += "x-brenvik-bypass: true\r\n"
    return head.encode() + b"\r\n" + body


def judge(kind, rid, fault, ask_usage, r):
    """The verdict on one exchange: (outcome, problem or None)."""
    side_model = LOCAL_MODEL if kind in ("local", "local-stream") else REMOTE_MODEL
    stream = kind.endswith("stream")
    slow = fault == SLOW
    if stream:
        want = expected_stream_body(rid, side_model, slow, ask_usage)
    else:
        want = plain_reply(rid, side_model, slow)
    if fault == LEAVE and r.status != 502:
        if not r.left:
            return "cut" if not r.complete else "identical", "the stream ended before the client left"
        return "left", (None if want.startswith(r.body) else "left stream's bytes differ")
    if r.status == 502:
        try:
            err = json.loads(r.body)["error"]
            good = err["code"] == "UPSTREAM_ERROR" and err["message"].startswith("Upstream error: ")
        except (ValueError, KeyError, TypeError):
            good = False
        if not r.complete or not good:
            return "bad-error", f"502 with body {r.body[:120]!r}"
        return "502", None
    if r.status == 200:
        if r.complete:
            if r.body == want:
                return "identical", None
            return "corrupt", f"complete 200 differs (got {len(r.body)} bytes, want {len(want)})"
        if want.startswith(r.body):
            return "cut", None
        return "corrupt", f"cut 200 is no prefix of the mock's reply ({len(r.body)} bytes)"
    return "other", f"status {r.status} error {r.error}"


# Which outcomes each fault may end in. Besides these, a local request may
# get a 502 ("502-local") while the local server is down, which the parent
# checks against the times of the down period.
ALLOWED = {
    OK: {"identical"}, SLOW: {"identical"}, LEAVE: {"left"},
    RESET_HEAD: {"502"}, STALL_HEAD: {"502"},
    RESET_MID: {"502"}, STALL_MID: {"502"}, BAD_CHUNK: {"502"},
}
# Once a stream's head has gone out, a failure can only cut it short.
ALLOWED_STREAM = {**ALLOWED, RESET_MID: {"cut"}, STALL_MID: {"cut"}, BAD_CHUNK: {"cut"}}


async def exchange(port, kind, rid, conn=None):
    """One request on a new connection (conn None) or a kept-alive one."""
    stream = kind.endswith("stream")
    local = kind in ("local", "local-stream")
    fault = pick(STREAM_MIX if stream else PLAIN_MIX, rid)
    if local:
        fault = NO_STALL.get(fault, fault)
    if not stream and fault == LEAVE:
        fault = OK
    ask_usage = stream and h("u", rid) % 4 == 0
    model = LOCAL_MODEL if local else REMOTE_MODEL
    slow = fault == SLOW
    data = request_bytes(port, rid, fault, model, stream, kind == "bypass", ask_usage)
    t0 = time.monotonic()
    own = conn is None
    if own:
        if slow:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            conn = await asyncio.open_connection(sock=sock, limit=2048)
        else:
            conn = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    reader, writer = conn
    writer.write(data)
    r = await asyncio.wait_for(read_reply(reader, slow=slow, leave_after=2 if fault == LEAVE else None),
                               TIMEOUT * 2 + 30)
    t1 = time.monotonic()
    outcome, problem = judge(kind, rid, fault, ask_usage, r)
    allowed = (ALLOWED_STREAM if stream else ALLOWED)[fault]
    if problem is None and outcome not in allowed:
        if local and outcome == "502":
            outcome = "502-local"  # allowed only while the local server was down
        else:
            problem = f"{FAULT_NAMES[fault]} ended as {outcome} ({r.error})"
    keep = r.complete and not stream and outcome != "left"
    if own or not keep:
        writer.transport.abort()
    return {"id": rid, "kind": kind, "fault": fault, "ask_usage": ask_usage, "outcome": outcome,
            "problem": problem, "t0": t0, "t1": t1}, (conn if keep and not own else None)


async def client_run(port, shard, shards, stream_slots, plain_slots, seconds, start_at):
    results = []
    counter = [0]

    def next_id():
        counter[0] += 1
        return shard + shards * counter[0]

    while time.time() < start_at:
        await asyncio.sleep(0.01)
    end = time.monotonic() + seconds

    async def stream_slot(n):
        while time.monotonic() < end:
            rid = next_id()
            kind = "local-stream" if h("k", rid) % 100 < 15 else "stream"
            try:
                rec, _ = await exchange(port, kind, rid)
            except (OSError, asyncio.TimeoutError) as e:
                rec = {"id": rid, "kind": kind, "fault": -1, "outcome": "client-error",
                       "problem": f"{type(e).__name__}: {e}", "t0": 0, "t1": 0, "ask_usage": False}
            results.append(rec)

    async def plain_slot(n):
        conn = None
        while time.monotonic() < end:
            rid = next_id()
            kind = "bypass" if h("k", rid) % 2 else "local"
            try:
                if conn is None:
                    conn = await asyncio.open_connection("127.0.0.1", port)
                rec, conn = await exchange(port, kind, rid, conn)
            except (OSError, asyncio.TimeoutError) as e:
                rec = {"id": rid, "kind": kind, "fault": -1, "outcome": "client-error",
                       "problem": f"{type(e).__name__}: {e}", "t0": 0, "t1": 0, "ask_usage": False}
                conn = None
            results.append(rec)
            if conn is None:
                conn = await asyncio.open_connection("127.0.0.1", port)
        if conn:
            conn[1].transport.abort()

    await asyncio.gather(*[stream_slot(n) for n in range(stream_slots)],
                         *[plain_slot(n) for n in range(plain_slots)])
    return results


def client_process(queue, port, shard, shards, stream_slots, plain_slots, seconds, start_at):
    results = asyncio.run(client_run(port, shard, shards, stream_slots, plain_slots, seconds, start_at))
    queue.put(results)


def mock_main(argv):
    side, port, tally = argv[0], int(argv[1]), argv[2]
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(Mock(side, tally).main(port))


# ---------------------------------------------------------------- the run

def proc_status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def http_get(port, path):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


class Soak:
    DOWN_SECS = 3.0

    def __init__(self, args, tools):
        import tempfile
        self.args, self.tools = args, tools
        self.dir = tempfile.mkdtemp(prefix="brenvik-soak-")
        self.up_port, self.local_port, self.port = (tools.free_port() for _ in range(3))
        self.mocks = {}
        self.tallies = []
        self.brenvik = None
        self.local_runs = 0

    def start_mock(self, side):
        import subprocess
        port = self.up_port if side == "upstream" else self.local_port
        n = self.local_runs if side == "local" else 0
        tally = os.path.join(self.dir, f"tally-{side}-{n}.json")
        log = open(os.path.join(self.dir, f"mock-{side}-{n}.out"), "wb")
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "mock", side, str(port), tally],
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.tools.wait_port(port, proc)
        self.mocks[side] = (proc, tally, log)
        if side == "local":
            self.local_runs += 1

    def stop_mock(self, side):
        proc, tally, log = self.mocks.pop(side)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(STALL + 15)
        except Exception:
            proc.kill()
            proc.wait()
            raise RuntimeError(f"the {side} mock did not stop")
        log.close()
        with open(tally) as f:
            self.tallies.append(json.load(f))

    def start_brenvik(self):
        conf = os.path.join(self.dir, "brenvik.yaml")
        with open(conf, "w") as f:
            f.write(f"""server:
  bind: "127.0.0.1:{self.port}"
  upstream-url: "http://127.0.0.1:{self.up_port}/v1"
  upstream-timeout-secs: {TIMEOUT}
  shutdown-grace-secs: 5
llm:
  endpoint: "http://127.0.0.1:{self.local_port}/v1/chat/completions"
  model: "{LOCAL_MODEL}"
  max-context: 2048
logging:
  level: "{self.args.soak_log_level}"
""")
        env = dict(os.environ, NO_COLOR="1")
        self.brenvik = self.tools.Server("brenvik", [self.args.binary, "--config", conf], [self.port],
                                         self.dir, env=env)

    def close(self):
        for side in list(self.mocks):
            proc, _, log = self.mocks.pop(side)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
        if self.brenvik:
            self.brenvik.stop()
        if not self.args.keep:
            import shutil
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"work directory kept: {self.dir}")

    def socket_states(self):
        """What brenvik's open sockets are doing (printed when descriptors stay open)."""
        import subprocess
        out = subprocess.run(["ss", "-tanpH"], capture_output=True, text=True).stdout
        states = {}
        tag = f"pid={self.brenvik.proc.pid},"
        for line in out.splitlines():
            if tag in line:
                parts = line.split()
                peer_port = parts[4].rsplit(":", 1)[-1]
                side = {str(self.up_port): "upstream", str(self.local_port): "local"}.get(peer_port, "client")
                key = (parts[0], side)
                states[key] = states.get(key, 0) + 1
        print("brenvik's sockets still open: " + ", ".join(f"{s} {side} {n}" for (s, side), n in
                                                         sorted(states.items())))

    def sample(self):
        pid = self.brenvik.proc.pid
        return proc_fds(pid), proc_status_kib(pid, "VmRSS"), proc_status_kib(pid, "VmHWM")

    def run(self):
        import multiprocessing as mp
        import threading
        a = self.args
        seconds = a.seconds if a.seconds is not None else 60
        self.start_mock("upstream")
        self.start_mock("local")
        self.start_brenvik()
        pid = self.brenvik.proc.pid

        # Descriptors of the fresh process: with the servers gone after the
        # load, nothing else should stay open.
        time.sleep(0.5)
        idle_fds = proc_fds(pid)
        # Exchanges of every kind and fault first (a check that the set-up
        # works and the paths are warm), then idle RSS.
        async def warm():
            kinds = ("stream", "local-stream", "bypass", "local")
            done = await asyncio.gather(*[exchange(self.port, kinds[k // 24], 10 ** 9 + k)
                                          for k in range(24 * len(kinds))])
            return [rec for rec, _ in done]
        results = asyncio.run(warm())
        bad = [r for r in results if r["problem"]]
        if bad:
            for r in bad[:10]:
                print("warm-up:", r)
            raise RuntimeError("the warm-up exchanges did not come out as expected")
        time.sleep(2)
        _, idle_rss, _ = self.sample()

        peak = {"fds": idle_fds, "rss": idle_rss}
        stop_sampling = threading.Event()

        def sampler():
            while not stop_sampling.wait(0.25):
                fds, rss, _ = self.sample()
                peak["fds"] = max(peak["fds"], fds)
                peak["rss"] = max(peak["rss"], rss)
        threading.Thread(target=sampler, daemon=True).start()

        ctx = mp.get_context("fork")
        queue = ctx.Queue()
        shards = a.soak_clients
        start_at = time.time() + 1.0
        procs = []
        for s in range(shards):
            streams = a.soak_streams // shards + (1 if s < a.soak_streams % shards else 0)
            plains = a.soak_plain // shards + (1 if s < a.soak_plain % shards else 0)
            p = ctx.Process(target=client_process,
                            args=(queue, self.port, s, shards, streams, plains, seconds, start_at))
            p.start()
            procs.append(p)
        print(f"soak: {a.soak_streams} streaming slots and {a.soak_plain} non-streaming connections "
              f"for {seconds} s in {shards} client process(es); brenvik pid {pid}, work dir {self.dir}",
              flush=True)

        # The local server goes away for a while in the middle of the run.
        time.sleep(max(0.0, start_at - time.time()) + seconds * 0.4)
        down_from = time.monotonic()
        self.stop_mock("local")
        down_stopped = time.monotonic()
        time.sleep(self.DOWN_SECS)
        self.start_mock("local")
        down_to = time.monotonic()
        print(f"soak: local server stopped for {down_to - down_from:.1f} s "
              f"(draining {down_stopped - down_from:.1f} s of it)", flush=True)

        deadline = time.monotonic() + seconds + TIMEOUT * 2 + 60
        for _ in procs:
            results += queue.get(timeout=max(1.0, deadline - time.monotonic()))
        for p in procs:
            p.join(10)
        end_load = time.monotonic()
        stop_sampling.set()
        _, _, hwm = self.sample()

        status, stats_body = http_get(self.port, "/stats")
        stats = json.loads(stats_body)
        _, metrics_body = http_get(self.port, "/metrics")
        self.stop_mock("upstream")
        self.stop_mock("local")

        # Descriptors and RSS back to idle, within a bounded wait: the mocks
        # have closed every connection, and brenvik must close its side of
        # its pooled ones at once rather than at the pool's idle limit.
        settle_end = time.monotonic() + a.soak_settle
        while True:
            fds, rss, _ = self.sample()
            if (fds <= idle_fds and rss <= idle_rss + RSS_SLACK_KIB) or time.monotonic() > settle_end:
                break
            time.sleep(0.5)
        settle = time.monotonic() - end_load
        alive = self.brenvik.proc.poll() is None
        if fds > idle_fds:
            self.socket_states()
        if self.args.keep:
            with open(os.path.join(self.dir, "results.json"), "w") as f:
                json.dump({"results": results, "stats": stats, "tallies": self.tallies}, f)
        return self.check(results, stats, metrics_body.decode(), (down_from, down_to),
                          dict(idle_fds=idle_fds, idle_rss=idle_rss, peak_fds=peak["fds"],
                               peak_rss=peak["rss"], hwm=hwm, fds=fds, rss=rss, settle=settle,
                               alive=alive, seconds=seconds))

    def check(self, results, stats, metrics, down, figures):
        problems = []
        tally = {"upstream": {}, "local": {}}
        for t in self.tallies:
            if t["unparsed"]:
                problems.append(f"{t['side']} mock got {t['unparsed']} requests without a soak tag")
            for rid, rec in t["tally"].items():
                into = tally[t["side"]].get(int(rid))
                if into is None:
                    tally[t["side"]][int(rid)] = rec
                else:
                    into["seen"] += rec["seen"]

        count = {}
        for r in results:
            key = (r["kind"], r["outcome"])
            count[key] = count.get(key, 0) + 1
            if r["outcome"] == "502-local" and not (r["t0"] < down[1] + 0.5 and r["t1"] > down[0] - 0.5):
                r["problem"] = (f"local {r['kind']} {FAULT_NAMES[r['fault']]} got 502 outside the "
                                f"local server's down time")
            if r["problem"]:
                problems.append(f"id {r['id']} {r['kind']}: {r['problem']}")

        # Each request reached the side it was meant for exactly once (a 502
        # while the local server was down may have reached nothing).
        by_id = {r["id"]: r for r in results}
        for r in results:
            if r["outcome"] == "client-error":
                continue
            side = "local" if r["kind"] in ("local", "local-stream") else "upstream"
            other = "upstream" if side == "local" else "local"
            seen = tally[side].get(r["id"], {}).get("seen", 0)
            if r["id"] in tally[other]:
                problems.append(f"id {r['id']} {r['kind']} reached the {other} server")
            if seen != 1 and not (seen == 0 and side == "local" and r["outcome"] in ("502", "502-local")
                                  and r["t0"] < down[1] + 0.5 and r["t1"] > down[0] - 0.5):
                problems.append(f"id {r['id']} {r['kind']} reached the {side} server {seen} times")
            rec = tally[side].get(r["id"])
            if rec is None:
                continue
            if rec["complete"] != (r["outcome"] == "identical"):
                problems.append(f"id {r['id']} {r['kind']} {FAULT_NAMES[r['fault']]}: mock finished "
                                f"{rec['complete']}, client saw {r['outcome']}")
            if r["fault"] in (LEAVE, STALL_HEAD, STALL_MID) and "waited" in rec:
                # A stalled exchange ends at brenvik's time limit; one whose
                # client left ends as soon as brenvik sees it gone.
                # The mocks' clocks start late and stop late when their event
                # loops lag (see the lag figure), so the limits are loose: a
                # stall brenvik did not end stays open STALL seconds, a left
                # stream it did not notice until its time limit.
                limit = TIMEOUT - 2.0 if r["fault"] == LEAVE else TIMEOUT + 5.0
                if not rec.get("peer_closed") or rec["waited"] > limit:
                    problems.append(f"id {r['id']} {r['kind']} {FAULT_NAMES[r['fault']]}: brenvik kept "
                                    f"the outbound connection open for {rec['waited']} s "
                                    f"(closed: {rec.get('peer_closed')})")
        for side in tally:
            for rid in tally[side]:
                if rid not in by_id:
                    problems.append(f"the {side} mock got id {rid}, which the client never sent")

        def n(kind, outcome=None):
            return sum(1 for r in results if r["kind"] == kind and (outcome is None or r["outcome"] == outcome))

        def tokens(kind, which):
            return sum(usage_of(r["id"])[which] for r in results
                       if r["kind"] == kind and r["outcome"] == "identical")

        want = {
            "requests_processed": sum(1 for r in results if r["outcome"] != "client-error"),
            "remote.stream_requests": n("stream"),
            "remote.stream_input_tokens": tokens("stream", 0),
            "remote.stream_output_tokens": tokens("stream", 1),
            "remote.bypass_requests": n("bypass", "identical"),
            "remote.input_tokens": tokens("bypass", 0),
            "remote.output_tokens": tokens("bypass", 1),
            "remote.requests": 0,
            "remote.stream_mid_errors": n("stream", "cut") + n("local-stream", "cut"),
            "llm.stream_requests": n("local-stream"),
            "llm.stream_input_tokens": tokens("local-stream", 0),
            "llm.stream_output_tokens": tokens("local-stream", 1),
            "llm.requests": n("local", "identical"),
            "llm.input_tokens": tokens("local", 0),
            "llm.output_tokens": tokens("local", 1),
            "local.requests": 0,
            "passthrough.requests": 0,
            f"per_model.{REMOTE_MODEL}.requests": n("bypass", "identical"),
            f"per_model.{REMOTE_MODEL}.stream_requests": n("stream"),
            f"per_model.{REMOTE_MODEL}.input_tokens": tokens("bypass", 0) + tokens("stream", 0),
            f"per_model.{REMOTE_MODEL}.output_tokens": tokens("bypass", 1) + tokens("stream", 1),
            f"per_model.{LOCAL_MODEL}.requests": n("local", "identical"),
            f"per_model.{LOCAL_MODEL}.stream_requests": n("local-stream"),
            f"per_model.{LOCAL_MODEL}.input_tokens": tokens("local", 0) + tokens("local-stream", 0),
            f"per_model.{LOCAL_MODEL}.output_tokens": tokens("local", 1) + tokens("local-stream", 1),
        }
        # The same usage as the mocks counted it (what they sent whole).
        mock_tokens = {
            "remote.stream_input_tokens": sum(v["usage"][0] for v in tally["upstream"].values()
                                              if v["stream"] and v["usage"]),
            "llm.stream_input_tokens": sum(v["usage"][0] for v in tally["local"].values()
                                           if v["stream"] and v["usage"]),
            "remote.input_tokens": sum(v["usage"][0] for v in tally["upstream"].values()
                                       if not v["stream"] and v["usage"]),
            "llm.input_tokens": sum(v["usage"][0] for v in tally["local"].values()
                                    if not v["stream"] and v["usage"]),
        }

        def got(path):
            v = stats
            parts = path.split(".")
            if parts[0] == "per_model":
                parts = ["per_model", ".".join(parts[1:-1]), parts[-1]]
            for part in parts:
                v = v.get(part, 0) if isinstance(v, dict) else 0
            return v

        rows = []
        for key, value in want.items():
            have = got(key)
            ok = have == value
            extra = ""
            if key in mock_tokens:
                extra = f" (mocks: {mock_tokens[key]})"
                ok = ok and mock_tokens[key] == value
            rows.append((key, value, have, ok, extra))
            if not ok:
                problems.append(f"/stats {key} = {have}, expected {value}{extra}")
        for name, key in (("brenvik_chat_requests_total", "requests_processed"),
                          ("brenvik_stream_mid_errors_total", "remote.stream_mid_errors"),
                          ('brenvik_side_requests_total{side="remote",stream="true"}', "remote.stream_requests"),
                          ('brenvik_side_requests_total{side="local",stream="true"}', "llm.stream_requests"),
                          ('brenvik_side_requests_total{side="local",stream="false"}', "llm.requests"),
                          ('brenvik_bypass_requests_total', "remote.bypass_requests")):
            line = next((l for l in metrics.splitlines() if l.startswith(name + " ")), None)
            have = int(float(line.split()[1])) if line else None
            if have != want[key]:
                problems.append(f"/metrics {name} = {have}, expected {want[key]}")

        f = figures
        if not f["alive"]:
            problems.append("brenvik exited during the run")
        if f["fds"] > f["idle_fds"]:
            problems.append(f"open descriptors {f['fds']} after {f['settle']:.0f} s, idle {f['idle_fds']}")
        if f["rss"] > f["idle_rss"] + RSS_SLACK_KIB:
            problems.append(f"RSS {f['rss'] / 1024:.1f} MiB after {f['settle']:.0f} s, idle "
                            f"{f['idle_rss'] / 1024:.1f} MiB (+{RSS_SLACK_KIB // 1024} MiB allowed)")

        # ---- the summary
        kinds = ("stream", "local-stream", "bypass", "local")
        outcomes = ("identical", "cut", "left", "502", "502-local", "corrupt", "bad-error", "other",
                    "client-error")
        print(f"\n{'exchanges':14}" + "".join(f"{o:>13}" for o in outcomes) + f"{'total':>8}")
        for k in kinds:
            print(f"{k:14}" + "".join(f"{count.get((k, o), 0):>13}" for o in outcomes) + f"{n(k):>8}")
        print(f"{'all':14}" + "".join(f"{sum(count.get((k, o), 0) for k in kinds):>13}" for o in outcomes)
              + f"{len(results):>8}")
        per_fault = {}
        for r in results:
            if r["fault"] >= 0:
                per_fault[FAULT_NAMES[r["fault"]]] = per_fault.get(FAULT_NAMES[r["fault"]], 0) + 1
        print("faults injected: " + ", ".join(f"{k} {v}" for k, v in sorted(per_fault.items())))
        main_run = [r for r in results if r["id"] < 10 ** 9 and r["t0"]]
        span = max((r["t1"] for r in main_run), default=0) - min((r["t0"] for r in main_run), default=0)
        print(f"exchanges per second: {len(main_run) / max(span, 1e-9):.0f} over {span:.0f} s "
              f"(after {len(results) - len(main_run)} warm-up exchanges)")
        waits = {}
        for side in tally:
            for rid, rec in tally[side].items():
                if "waited" in rec and rid in by_id:
                    waits.setdefault(FAULT_NAMES[rec["fault"]], []).append(rec["waited"])
        for name, w in sorted(waits.items()):
            w.sort()
            print(f"{name}: brenvik closed the outbound connection after {w[len(w) // 2]:.2f} s "
                  f"(median), {w[-1]:.2f} s (max) of the mock's wait, {len(w)} exchanges")
        print("mock event-loop lag, max: " + ", ".join(f"{t['side']} {t['lag']:.2f} s" for t in self.tallies))
        print(f"\n{'/stats':42}{'expected':>12}{'brenvik':>12}")
        for key, value, have, ok, extra in rows:
            print(f"{key:42}{value:>12}{have:>12}  {'ok' if ok else 'MISMATCH'}{extra}")
        print(f"\nbrenvik: idle {f['idle_fds']} descriptors, RSS {f['idle_rss'] / 1024:.1f} MiB; peak "
              f"{f['peak_fds']} descriptors, RSS {f['peak_rss'] / 1024:.1f} MiB (VmHWM "
              f"{f['hwm'] / 1024:.1f} MiB); {f['settle']:.1f} s after the load: {f['fds']} descriptors, "
              f"RSS {f['rss'] / 1024:.1f} MiB")
        print(f"\nmismatches: {len(problems)}")
        for p in problems[:40]:
            print("  " + p)
        if len(problems) > 40:
            print(f"  ... and {len(problems) - 40} more")
        return len(problems) == 0


RSS_SLACK_KIB = 8 * 1024  # RSS after the load may stay this far above idle (allocator caches)


def soak_main(args, tools):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no brenvik binary at {args.binary}: run bash bench/load/setup.sh first")
    soak = Soak(args, tools)
    try:
        ok = soak.run()
    finally:
        soak.close()
    sys.exit(0 if ok else 1)

if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "mock":
    mock_main(sys.argv[2:])
