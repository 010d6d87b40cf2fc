#!/usr/bin/env python3
"""Side-by-side load harness: the mock servers straight (direct), nginx as a
plain keep-alive reverse proxy (nginx) and brenvik (brenvik), each scenario
run against each target in turn, round after round, then one table of
medians, paired ratios and spreads.

Usage: python3 bench/load/run.py [--rounds 3] [--seconds 5] [--quick]
(bench/load/setup.sh installs the tools and builds brenvik first.)

Placement: the load generator runs on --load-cpu, every server (mocks,
nginx, brenvik) on --server-cpu, so one-connection latency is not mostly
scheduler placement. nginx gets as many worker processes as brenvik gets
worker threads: one per CPU it may run on.
"""
import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
LOCAL_MODEL = "local-model"
PRELOAD = ""  # --preload: a library loaded into brenvik only (allocator trials)


# ---------------------------------------------------------------- payloads

def completion(content, model="gpt-4o-2024-08-06"):
    return {
        "id": "chatcmpl-AbenchB4s8uX2mQv9LrT0kN3pWzYe",
        "object": "chat.completion",
        "created": 1765800000,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": content, "refusal": None},
            "logprobs": None,
            "finish_reason": "stop",
        }],
        "usage": {
            "prompt_tokens": 512, "completion_tokens": 64, "total_tokens": 576,
            "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0},
        },
        "system_fingerprint": "fp_bench0001",
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def remote_reply():
    text = ("The pool keeps idle connections per origin and closes one after thirty seconds "
            "without use. A request first takes the newest idle connection, checks that the "
            "peer has not closed it, and only then writes; a fresh connection is opened when "
            "none is left.")
    return compact(completion(text)).encode()


def local_reply():
    text = ('{"intent": "ARCHITECTURE", "confidence": 0.9, "reasoning": "asks for a design '
            'change across several modules", "sub_intent": "refactoring"} The request needs a '
            'plan that touches the connection pool, the retry rule and the error reporting.')
    return compact(completion(text, model=LOCAL_MODEL)).encode()


def stream_events():
    """40 server-sent events (~12 KB): role, 37 content deltas, finish, usage; then [DONE]."""
    def chunk(delta, finish=None, usage=None, choices=True):
        body = {
            "id": "chatcmpl-AbenchB4s8uX2mQv9LrT0kN3pWzYe",
            "object": "chat.completion.chunk",
            "created": 1765800000,
            "model": "gpt-4o-2024-08-06",
            "system_fingerprint": "fp_bench0001",
            "choices": ([{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]
                        if choices else []),
            "usage": usage,
        }
        return ("data: " + compact(body) + "\n\n").encode()

    words = ("The pool keeps idle connections per origin and closes one after thirty seconds "
             "without use while requests take the newest one first ").split()
    events = [chunk({"role": "assistant", "content": ""})]
    for i in range(37):
        piece = " " + " ".join(words[(i * 7 + k) % len(words)] for k in range(12))
        events.append(chunk({"content": piece}))
    events.append(chunk({}, finish="stop"))
    events.append(chunk(None, usage={"prompt_tokens": 512, "completion_tokens": 444,
                                     "total_tokens": 956}, choices=False))
    events.append(b"data: [DONE]\n\n")
    return events


def responses_events():
    """The same answer as a Responses API stream (~12 KB): created, the message item, 37 text
    deltas (the chat stream's pieces), completed with usage."""
    def event(kind, **fields):
        body = {"type": kind, **fields}
        return ("event: " + kind + "\ndata: " + compact(body) + "\n\n").encode()

    def response(status, output, usage):
        return {"id": "resp_bench0001", "object": "response", "created_at": 1765800000,
                "status": status, "model": "gpt-4o-2024-08-06", "output": output, "usage": usage}

    words = ("The pool keeps idle connections per origin and closes one after thirty seconds "
             "without use while requests take the newest one first ").split()
    pieces = [" " + " ".join(words[(i * 7 + k) % len(words)] for k in range(12)) for i in range(37)]
    item = {"type": "message", "id": "msg_bench0001", "status": "in_progress", "role": "assistant",
            "content": []}
    events = [event("response.created", sequence_number=0, response=response("in_progress", [], None)),
              event("response.output_item.added", sequence_number=1, output_index=0, item=item)]
    for i, piece in enumerate(pieces):
        events.append(event("response.output_text.delta", sequence_number=2 + i, item_id="msg_bench0001",
                            output_index=0, content_index=0, delta=piece, logprobs=[]))
    done = dict(item, status="completed",
                content=[{"type": "output_text", "text": "".join(pieces), "annotations": []}])
    events.append(event("response.completed", sequence_number=39,
                        response=response("completed", [done],
                                          {"input_tokens": 512, "output_tokens": 444, "total_tokens": 956})))
    return events


def responses_request_body(model, question):
    return compact({"model": model, "instructions": SYSTEM_PROMPT, "input": question,
                    "stream": True}).encode()


SYSTEM_PROMPT = (
    "You are a coding assistant working inside the user's repository. Answer precisely, show "
    "code in fenced blocks with the language named, keep explanations short, and prefer small "
    "focused changes that keep the existing structure. When a change touches several files, "
    "name each file before its block. Never invent functions the code base does not have; when "
    "something is unclear, say what you would need to see. " * 2).strip()


def request_body(model, question, history=0, stream=False):
    messages = [{"role": "system", "content": SYSTEM_PROMPT}]
    for i in range(history):
        messages.append({"role": "user", "content": f"Step {i}: here is the next part of the module. "
                         + "fn handle(&self, req: Request) -> Reply { self.inner.call(req) }\n" * 9})
        messages.append({"role": "assistant", "content": f"Noted part {i}; it forwards every call "
                         "to the inner service and keeps no state of its own. " * 6})
    messages.append({"role": "user", "content": question})
    body = {"model": model, "messages": messages, "temperature": 0.2, "max_tokens": 1024}
    if stream:
        body["stream"] = True
    return compact(body).encode()


DESIGN_QUESTION = ("Propose how to split the connection pool so that each worker owns its own "
                   "idle list, and explain what changes for the retry rule.")


class Scenario:
    def __init__(self, name, body, side, bypass=False, expect_log=None, path="/v1/chat/completions"):
        self.name, self.body, self.side, self.bypass, self.expect_log = name, body, side, bypass, expect_log
        self.path = path


def scenarios():
    return [
        Scenario("bypass", request_body("gpt-4o", DESIGN_QUESTION), "remote", bypass=True,
                 expect_log="bypass=true"),
        Scenario("local", request_body(LOCAL_MODEL, DESIGN_QUESTION), "local",
                 expect_log="model=local-model"),
        Scenario("fast-local", request_body("gpt-4o", "list the files under src/net and grep for "
                                            "TODO", history=8), "local",
                 expect_log="Fast routing (non-stream): intent=SHELL"),
        Scenario("stream", request_body("gpt-4o", DESIGN_QUESTION, stream=True), "remote",
                 expect_log="Stream complete ("),
        Scenario("full", request_body("gpt-4o", DESIGN_QUESTION), "remote",
                 expect_log="Intent: ARCHITECTURE, Route: remote_only"),
        Scenario("responses-stream", responses_request_body("gpt-4o", DESIGN_QUESTION), "remote",
                 expect_log="Passthrough complete (method=POST path=/v1/responses status=200",
                 path="/v1/responses"),
    ]


def write_mockdata(path):
    def lua_str(b):
        s = b.decode()
        assert "]==]" not in s
        return "[==[" + s + "]==]"
    with open(path, "w") as f:
        f.write("return {\n  reply = " + lua_str(remote_reply()) + ",\n")
        f.write("  local_reply = " + lua_str(local_reply()) + ",\n  events = {\n")
        for e in stream_events():
            f.write("    " + lua_str(e) + ",\n")
        f.write("  },\n  responses_events = {\n")
        for e in responses_events():
            f.write("    " + lua_str(e) + ",\n")
        f.write("  },\n}\n")


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


def pinned(cpus, cmd):
    return (["taskset", "-c", cpus] + cmd) if cpus else cmd


class Server:
    """A started server process and its descendants (nginx's workers)."""

    def __init__(self, name, cmd, ports, workdir, env=None):
        self.name = name
        self.log = open(os.path.join(workdir, name + ".out"), "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)
        for p in ports:
            wait_port(p, self.proc)

    def pids(self):
        out, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            out.append(pid)
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return out

    def cpu_seconds(self):
        """Time on a CPU (user and system) of every thread of every process, from the
        scheduler's nanosecond count in /proc/<pid>/task/<tid>/schedstat: /proc/<pid>/stat's
        user and system times are 10 ms tick samples, biased for a process that runs in
        short bursts."""
        total = 0
        for pid in self.pids():
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                        total += int(f.read().split()[0])
                except OSError:
                    pass
        return total / 1e9

    def status_kib(self, key):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith(key + ":"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def open_fds(self):
        return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in self.pids()
                   if os.path.isdir(f"/proc/{pid}/fd"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def fill(template, values):
    with open(os.path.join(HERE, template)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace("@" + k + "@", str(v))
    return text


def start_nginx(name, template, values, workdir, cpus, ports):
    conf = os.path.join(workdir, name + ".conf")
    with open(conf, "w") as f:
        f.write(fill(template, values))
    for d in ("mock-body", "proxy-body", "proxy-temp"):
        os.makedirs(os.path.join(workdir, d), exist_ok=True)
    return Server(name, pinned(cpus, ["nginx", "-p", workdir, "-c", conf, "-g", "daemon off;"]),
                  ports, workdir)


def start_brenvik(name, binary, port, upstream_port, local_port, workdir, cpus):
    conf = os.path.join(workdir, name + ".yaml")
    with open(conf, "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream-url: "http://127.0.0.1:{upstream_port}/v1"
llm:
  endpoint: "http://127.0.0.1:{local_port}/v1/chat/completions"
  model: "{LOCAL_MODEL}"
  max-context: 2048
routing:
  fast-local-intents: ["SHELL", "META"]
logging:
  level: "info"
""")
    env = dict(os.environ, NO_COLOR="1")
    if PRELOAD:
        env["LD_PRELOAD"] = PRELOAD
    return Server(name, pinned(cpus, [binary, "--config", conf]), [port], workdir, env=env)


# ---------------------------------------------------------------- load tools

UNIT = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def parse_duration(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNIT[m.group(2)]


def run_wrk(cpus, port, scenario, body_file, connections, seconds, timeout="10s"):
    env = dict(os.environ, BRENVIK_BENCH_BODY=body_file,
               BRENVIK_BENCH_BYPASS="1" if scenario.bypass else "0")
    cmd = pinned(cpus, ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
                        f"--timeout={timeout}", "-s", os.path.join(HERE, "request.lua"),
                        f"http://127.0.0.1:{port}{scenario.path}"])
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
    text = out.stdout
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed: {out.stderr or text}")
    result = {}
    for pct, key in (("50", "p50"), ("99", "p99")):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
        result[key] = parse_duration(m.group(1))
    m = re.search(r"^\s+(\d+) requests in", text, re.M)
    result["requests"] = int(m.group(1))
    m = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    result["rps"] = float(m.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    if bad or errors:
        raise RuntimeError(f"wrk saw failures against port {port} ({scenario.name}):\n{text}")
    return result


def post(port, scenario, timeout=10):
    headers = {"content-type": "application/json", "authorization": "Bearer sk-bench-placeholder"}
    if scenario.bypass:
        headers["x-brenvik-bypass"] = "true"
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("POST", scenario.path, body=scenario.body, headers=headers)
        r = c.getresponse()
        return r.status, r.getheader("content-type"), r.read()
    finally:
        c.close()


# ---------------------------------------------------------------- the run

def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    return (min(xs), max(xs)) if xs else (float("nan"), float("nan"))


class Harness:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="brenvik-load-")
        os.chmod(self.dir, 0o755)
        self.scenarios = scenarios()
        if args.only:
            self.scenarios = [s for s in self.scenarios if s.name in args.only.split(",")]
        for s in self.scenarios:
            s.body_file = os.path.join(self.dir, s.name + ".json")
            with open(s.body_file, "wb") as f:
                f.write(s.body)
        write_mockdata(os.path.join(self.dir, "mockdata.lua"))
        self.servers = []
        self.ports = {k: free_port() for k in
                      ("UPSTREAM_PORT", "LOCAL_PORT", "SLOW_PORT", "PROXY_REMOTE_PORT",
                       "PROXY_LOCAL_PORT", "PROXY_SLOW_PORT", "BRENVIK_PORT", "BRENVIK_SLOW_PORT")}
        self.values = dict(self.ports, DIR=self.dir, WORKERS=args.workers,
                           USER="user root;" if os.geteuid() == 0 else "")

    def start(self, server):
        self.servers.append(server)
        return server

    def close(self):
        for s in reversed(self.servers):
            s.stop()
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"work directory kept: {self.dir}")

    def port_of(self, target, scenario):
        p = self.ports
        if target == "direct":
            return p["UPSTREAM_PORT"] if scenario.side == "remote" else p["LOCAL_PORT"]
        if target == "nginx":
            return p["PROXY_REMOTE_PORT"] if scenario.side == "remote" else p["PROXY_LOCAL_PORT"]
        return p["BRENVIK_PORT"]

    def check_replies(self):
        """Every target answers every scenario with the mock's bytes, and brenvik
        takes the path the scenario is about."""
        expected_stream = b"".join(stream_events())
        for s in self.scenarios:
            want = expected_stream if s.name == "stream" else (
                b"".join(responses_events()) if s.name == "responses-stream" else (
                    local_reply() if s.side == "local" else remote_reply()))
            for target in ("direct", "nginx", "brenvik"):
                mark = os.path.getsize(self.brenvik.log.name)
                status, ctype, body = post(self.port_of(target, s), s)
                if target == "brenvik" and s.name == "stream":
                    # The request asks for no usage, so brenvik leaves out the
                    # usage event it added on the client's behalf.
                    want = b"".join(e for e in stream_events() if b'"usage":{' not in e)
                if status != 200 or body != want:
                    raise RuntimeError(f"{target}/{s.name}: status {status}, {len(body)} bytes "
                                       f"differ from the mock's {len(want)}")
                if target == "brenvik" and s.expect_log:
                    time.sleep(0.05)
                    with open(self.brenvik.log.name, "rb") as f:
                        f.seek(mark)
                        log = f.read().decode(errors="replace")
                    if s.expect_log not in log:
                        raise RuntimeError(f"brenvik/{s.name}: log lacks {s.expect_log!r}:\n{log}")

    def start_servers(self):
        """The mocks, nginx as a proxy and brenvik, all on the server CPUs."""
        a, scpu = self.args, self.args.server_cpu
        self.mock = self.start(start_nginx("mock", "mock-nginx.conf", self.values, self.dir, scpu,
                                           [self.ports["UPSTREAM_PORT"], self.ports["LOCAL_PORT"]]))
        self.nginx = self.start(start_nginx("proxy", "proxy-nginx.conf", self.values, self.dir,
                                            scpu, [self.ports["PROXY_REMOTE_PORT"]]))
        self.brenvik = self.start(start_brenvik("brenvik", a.binary, self.ports["BRENVIK_PORT"],
                                                self.ports["UPSTREAM_PORT"],
                                                self.ports["LOCAL_PORT"], self.dir, scpu))
        time.sleep(0.5)

    def run(self):
        a = self.args
        scpu, lcpu = a.server_cpu, a.load_cpu
        self.start_servers()
        idle = {"nginx": self.nginx.status_kib("VmHWM"), "brenvik": self.brenvik.status_kib("VmHWM")}
        self.check_replies()
        print(f"replies checked; {a.rounds} rounds of {len(self.scenarios)} scenarios x 3 targets, "
              f"{a.seconds} s per run, load on CPU {lcpu or 'any'}, servers on CPU {scpu or 'any'}, "
              f"{a.workers} worker(s) each", flush=True)

        procs = {"nginx": self.nginx, "brenvik": self.brenvik, "direct": None}
        results = []  # (round, scenario, target, conns, figures)
        order = ["direct", "nginx", "brenvik"]
        for rnd in range(a.rounds):
            for s in self.scenarios:
                for target in order:
                    port = self.port_of(target, s)
                    run_wrk(lcpu, port, s, s.body_file, 1, 1)  # warm-up
                    lat = run_wrk(lcpu, port, s, s.body_file, 1, a.seconds)
                    results.append((rnd, s.name, target, 1, lat))
                    p = procs[target]
                    profiler = self.start_perf(p, f"{s.name}-{target}-r{rnd + 1}") if p else None
                    cpu0, mock0 = (p.cpu_seconds() if p else 0.0), self.mock.cpu_seconds()
                    thr = run_wrk(lcpu, port, s, s.body_file, 64, a.seconds)
                    cpu1, mock1 = (p.cpu_seconds() if p else 0.0), self.mock.cpu_seconds()
                    self.stop_perf(profiler)
                    thr["cpu_per_req"] = (cpu1 - cpu0) / thr["requests"]
                    thr["mock_cpu_per_req"] = (mock1 - mock0) / thr["requests"]
                    results.append((rnd, s.name, target, 64, thr))
                    print(f"  round {rnd + 1} {s.name:10} {target:7}  p50 {lat['p50'] * 1e6:8.1f} us"
                          f"  p99 {lat['p99'] * 1e6:8.1f} us  {thr['rps']:9.0f} req/s"
                          f"  cpu {thr['cpu_per_req'] * 1e6:6.1f} us/req", flush=True)
            order = order[1:] + order[:1]
        loaded = {"nginx": self.nginx.status_kib("VmHWM"),
                  "brenvik": self.brenvik.status_kib("VmHWM")}
        self.report(results, idle, loaded)
        if not a.skip_memory:
            self.memory_phases()

    def pairs(self):
        """--pairs N: per scenario, N runs at 64 connections of nginx and of brenvik in
        turn (the one that goes first alternating), nothing else between them: the
        steadiest paired CPU and throughput figures on a shared machine."""
        a = self.args
        self.start_servers()
        self.check_replies()
        print(f"replies checked; {a.pairs} pairs of {a.seconds} s runs per scenario, load on CPU "
              f"{a.load_cpu or 'any'}, servers on CPU {a.server_cpu or 'any'}", flush=True)
        procs = {"nginx": self.nginx, "brenvik": self.brenvik}
        rows = []
        for s in self.scenarios:
            runs = {"nginx": [], "brenvik": []}
            for i in range(a.pairs):
                for target in (("nginx", "brenvik") if i % 2 == 0 else ("brenvik", "nginx")):
                    p = procs[target]
                    cpu0 = p.cpu_seconds()
                    thr = run_wrk(a.load_cpu, self.port_of(target, s), s, s.body_file, 64, a.seconds)
                    cpu = (p.cpu_seconds() - cpu0) / thr["requests"]
                    runs[target].append((cpu, thr["requests"]))
                    print(f"  pair {i + 1} {s.name:10} {target:7}  {thr['rps']:9.0f} req/s"
                          f"  cpu {cpu * 1e6:6.1f} us/req", flush=True)
            rows.append((s.name, runs))
        print("\nbrenvik / nginx per pair, median [min..max]; pooled = sum over sum; lowest = each one's "
              "least CPU per request")
        print(f"{'scenario':16} {'cpu/req @64':>22} {'pooled':>7} {'req/s @64':>22} {'pooled':>7} "
              f"{'lowest us (b / n)':>18}")
        for name, runs in rows:
            b, n = runs["brenvik"], runs["nginx"]
            cpu = [x[0] / y[0] for x, y in zip(b, n)]
            thr = [x[1] / y[1] for x, y in zip(b, n)]
            pooled_cpu = sum(x[0] * x[1] for x in b) / sum(x[1] for x in b) / (
                sum(y[0] * y[1] for y in n) / sum(y[1] for y in n))
            pooled_thr = sum(x[1] for x in b) / sum(y[1] for y in n)
            lo_c, hi_c = spread(cpu)
            lo_t, hi_t = spread(thr)
            print(f"{name:16} {median(cpu):6.2f} [{lo_c:.2f}..{hi_c:.2f}]{'':4} {pooled_cpu:7.2f} "
                  f"{median(thr):6.2f} [{lo_t:.2f}..{hi_t:.2f}]{'':4} {pooled_thr:7.2f} "
                  f"{min(x[0] for x in b) * 1e6:8.1f} / {min(y[0] for y in n) * 1e6:.1f}")

    def callgrind(self, requests=2000):
        """--callgrind: brenvik under callgrind, each scenario's instructions per
        request (exact counts, steady whatever else the machine does)."""
        a = self.args
        self.mock = self.start(start_nginx("mock", "mock-nginx.conf", self.values, self.dir, a.server_cpu,
                                           [self.ports["UPSTREAM_PORT"], self.ports["LOCAL_PORT"]]))
        port = self.ports["BRENVIK_PORT"]
        out = os.path.join(a.callgrind, "callgrind.%p")
        os.makedirs(a.callgrind, exist_ok=True)
        binary = a.binary
        conf = os.path.join(self.dir, "brenvik.yaml")
        self.brenvik = start_brenvik("brenvik", binary, port, self.ports["UPSTREAM_PORT"],
                                     self.ports["LOCAL_PORT"], self.dir, a.server_cpu)
        self.brenvik.stop()  # only its configuration is wanted
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
               "--compress-strings=no", "--compress-pos=no",  # each dump readable on its own
               binary, "--config", conf]
        env = dict(os.environ, NO_COLOR="1")
        server = Server("brenvik-callgrind", pinned(a.server_cpu, cmd), [], self.dir, env=env)
        self.servers.append(server)
        wait_port(port, server.proc, timeout=120)
        print(f"{'scenario':10} {'instructions/request':>22}   (brenvik's user space, callgrind)")
        for s in self.scenarios:
            self.h2load(port, s, 200, connections=1)  # warm the pools
            subprocess.run(["callgrind_control", "-z", str(server.proc.pid)], capture_output=True, timeout=60)
            self.h2load(port, s, requests, connections=1)
            subprocess.run(["callgrind_control", "-d", s.name, str(server.proc.pid)], capture_output=True,
                           timeout=60)
            dumps = sorted((f for f in os.listdir(a.callgrind) if f.startswith(f"callgrind.{server.proc.pid}")),
                           key=lambda f: os.path.getmtime(os.path.join(a.callgrind, f)))
            total = 0
            with open(os.path.join(a.callgrind, dumps[-1])) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total = int(line.split()[1])
            final = os.path.join(a.callgrind, f"{s.name}.callgrind")
            os.replace(os.path.join(a.callgrind, dumps[-1]), final)
            print(f"{s.name:10} {total / requests:22,.0f}   {final}", flush=True)

    SYSCALLS = ("recvfrom", "recvmsg", "read", "sendto", "sendmsg", "writev", "write", "epoll_wait",
                "epoll_ctl", "futex", "timerfd_settime", "getsockopt", "ioctl", "madvise", "mmap", "munmap")

    def syscalls(self, requests=20000):
        """--syscalls: system calls, context switches and page faults per request of nginx and brenvik in
        each scenario at 64 connections (perf's tracepoint counts over every thread while
        h2load sends the requests; nothing slows the servers down)."""
        self.start_servers()
        events = ["raw_syscalls:sys_enter", "context-switches", "page-faults"] + [f"syscalls:sys_enter_{c}" for c in self.SYSCALLS]
        print(f"{'scenario':16} {'target':8} {'calls/req':>9} {'switches/req':>12} {'faults/req':>10}   "
              "calls per request")
        for s in self.scenarios:
            for target, server in (("nginx", self.nginx), ("brenvik", self.brenvik)):
                port = self.port_of(target, s)
                self.h2load(port, s, 500)  # warm the pools
                pids = [p for p in server.pids() if p != server.proc.pid] if target == "nginx" \
                    else [server.proc.pid]
                out = os.path.join(self.dir, f"syscalls-{s.name}-{target}.txt")
                counter = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e", ",".join(events),
                                            "-p", ",".join(map(str, pids))],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                self.h2load(port, s, requests)
                counter.send_signal(signal.SIGINT)
                counter.wait(60)
                counts = {}
                with open(out) as f:
                    for line in f:
                        cols = line.strip().split(",")
                        if len(cols) > 2 and cols[0].replace(".", "").isdigit():
                            counts[cols[2].split("sys_enter_")[-1]] = float(cols[0])
                total = counts.pop("raw_syscalls:sys_enter", 0) / requests
                switches = counts.pop("context-switches", 0) / requests
                faults = counts.pop("page-faults", 0) / requests
                shown = sorted(((k, v / requests) for k, v in counts.items() if v / requests >= 0.01),
                               key=lambda kv: -kv[1])
                print(f"{s.name:16} {target:8} {total:9.2f} {switches:12.2f} {faults:10.2f}   " +
                      ", ".join(f"{k} {v:.2f}" for k, v in shown), flush=True)

    def start_perf(self, server, name):
        """With --perf DIR: a perf profile of the target during its 64-connection run."""
        if not self.args.perf:
            return None
        os.makedirs(self.args.perf, exist_ok=True)
        out = os.path.join(self.args.perf, name + ".data")
        cmd = ["perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,16384", "-o", out,
               "-p", ",".join(map(str, server.pids()))]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        return proc

    @staticmethod
    def stop_perf(proc):
        if proc:
            proc.send_signal(signal.SIGINT)
            proc.wait(60)

    def report(self, results, idle, loaded):
        def get(scn, tgt, conns, key):
            return {r: f[key] for (r, s, t, c, f) in results if s == scn and t == tgt and c == conns}

        print("\nMedians over rounds; added = target p50 minus direct p50 in the same round;")
        print("ratio = brenvik / nginx paired per round; [min..max] over rounds.\n")
        head = (f"{'scenario':10} {'target':7} {'p50 us':>8} {'p99 us':>8} {'added p50':>17} "
                f"{'req/s @64':>16} {'cpu us/req':>16}")
        print(head)
        print("-" * len(head))
        summary = {}
        for s in self.scenarios:
            direct50 = get(s.name, "direct", 1, "p50")
            for t in ("direct", "nginx", "brenvik"):
                p50, p99 = get(s.name, t, 1, "p50"), get(s.name, t, 1, "p99")
                rps, cpu = get(s.name, t, 64, "rps"), get(s.name, t, 64, "cpu_per_req")
                added = [(p50[r] - direct50[r]) * 1e6 for r in p50]
                lo, hi = spread(added)
                rlo, rhi = spread(list(rps.values()))
                clo, chi = spread([v * 1e6 for v in cpu.values()])
                summary[(s.name, t)] = {"p50": median(list(p50.values())) * 1e6,
                                        "p99": median(list(p99.values())) * 1e6,
                                        "added": median(added), "rps": median(list(rps.values())),
                                        "cpu": median([v * 1e6 for v in cpu.values()]),
                                        "added_by_round": added, "rps_by_round": rps,
                                        "cpu_by_round": cpu}
                m = summary[(s.name, t)]
                added_txt = "" if t == "direct" else f"{m['added']:6.1f} [{lo:.0f}..{hi:.0f}]"
                cpu_txt = "" if t == "direct" else f"{m['cpu']:5.1f} [{clo:.1f}..{chi:.1f}]"
                print(f"{s.name:10} {t:7} {m['p50']:8.1f} {m['p99']:8.1f} {added_txt:>17} "
                      f"{m['rps']:7.0f} [{rlo:.0f}..{rhi:.0f}] {cpu_txt:>16}")
        print("\nbrenvik / nginx, paired per round (median [min..max]); below 1 is better for "
              "added latency and CPU, above 1 for throughput:\n")
        print(f"{'scenario':10} {'added p50':>22} {'req/s @64':>22} {'cpu/req @64':>22}")
        for s in self.scenarios:
            b, n = summary[(s.name, "brenvik")], summary[(s.name, "nginx")]

            def ratios(key):
                xs = [b[key][r] / n[key][r] for r in b[key] if n[key][r]]
                lo, hi = spread(xs)
                return f"{median(xs):5.2f} [{lo:.2f}..{hi:.2f}]"
            added = [x / y for x, y in zip(b["added_by_round"], n["added_by_round"]) if y > 0]
            alo, ahi = spread(added)
            added_txt = f"{median(added):5.2f} [{alo:.2f}..{ahi:.2f}]" if added else "n/a"
            print(f"{s.name:10} {added_txt:>22} {ratios('rps_by_round'):>22} "
                  f"{ratios('cpu_by_round'):>22}")
        print(f"\npeak RSS (VmHWM, nginx: master + workers): idle nginx {idle['nginx'] / 1024:.1f} MiB,"
              f" brenvik {idle['brenvik'] / 1024:.1f} MiB; after the load runs nginx "
              f"{loaded['nginx'] / 1024:.1f} MiB, brenvik {loaded['brenvik'] / 1024:.1f} MiB",
              flush=True)

    def memory_phases(self):
        a = self.args
        # 1,000 streams held open at once: the slow mock writes one event every
        # 50 ms, so each stream lasts about two seconds.
        slow = self.start(start_brenvik("brenvik-slow", a.binary, self.ports["BRENVIK_SLOW_PORT"],
                                        self.ports["SLOW_PORT"], self.ports["LOCAL_PORT"],
                                        self.dir, a.server_cpu))
        stream = next(s for s in scenarios() if s.name == "stream")
        stream.body_file = os.path.join(self.dir, "stream-slow.json")
        with open(stream.body_file, "wb") as f:
            f.write(stream.body)
        line = []
        for name, proc, port in (("nginx", self.nginx, self.ports["PROXY_SLOW_PORT"]),
                                 ("brenvik", slow, self.ports["BRENVIK_SLOW_PORT"])):
            before = proc.status_kib("VmHWM")
            peak_fds = [0]
            done = threading.Event()

            def sample():
                while not done.wait(0.1):
                    peak_fds[0] = max(peak_fds[0], proc.open_fds())
            t = threading.Thread(target=sample)
            t.start()
            try:
                res = run_wrk(a.load_cpu, port, stream, stream.body_file, 1000, 5, timeout="20s")
            finally:
                done.set()
                t.join()
            after = proc.status_kib("VmHWM")
            line.append(f"{name}: {res['requests']} streams completed, peak {peak_fds[0]} open fds, "
                        f"VmHWM {before / 1024:.1f} -> {after / 1024:.1f} MiB")
        print("\n1,000 concurrent open streams (wrk -c1000, 2 s streams):\n  " + "\n  ".join(line))

        # Growth between 10,000 and 100,000 requests on a fresh brenvik: the
        # same mix of every scenario in both stretches.
        slow.stop()
        fresh = self.start(start_brenvik("brenvik-growth", a.binary,
                                         self.ports["BRENVIK_SLOW_PORT"],
                                         self.ports["UPSTREAM_PORT"], self.ports["LOCAL_PORT"],
                                         self.dir, a.server_cpu))
        marks = []
        done_total = 0
        for target_total in (10_000, 100_000, 200_000):
            per = (target_total - done_total) // len(self.scenarios)
            for s in self.scenarios:
                self.h2load(self.ports["BRENVIK_SLOW_PORT"], s, per)
            done_total = target_total
            marks.append((target_total, fresh.status_kib("VmRSS"), fresh.status_kib("VmHWM")))
        (n1, rss1, hwm1), (n2, rss2, hwm2), (n3, rss3, hwm3) = marks
        print(f"\nbrenvik after {n1} requests: RSS {rss1 / 1024:.1f} MiB (peak {hwm1 / 1024:.1f}); "
              f"after {n2}: RSS {rss2 / 1024:.1f} MiB (peak {hwm2 / 1024:.1f}), "
              f"growth {(rss2 - rss1) / 1024:+.2f} MiB; after {n3}: RSS {rss3 / 1024:.1f} MiB "
              f"(peak {hwm3 / 1024:.1f}), growth from {n2} {(rss3 - rss2) / 1024:+.2f} MiB")

    def h2load(self, port, scenario, n, connections=64):
        cmd = ["h2load", "--h1", "-n", str(n), "-c", str(connections), "-t", "1", "-d", scenario.body_file,
               "-H", "content-type: application/json",
               "-H", "authorization: Bearer sk-bench-placeholder"]
        if scenario.bypass:
            cmd += ["-H", "x-brenvik-bypass: true"]
        cmd.append(f"http://127.0.0.1:{port}{scenario.path}")
        out = subprocess.run(pinned(self.args.load_cpu, cmd), capture_output=True, text=True,
                             timeout=600)
        m = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded", out.stdout)
        if out.returncode != 0 or not m or m.group(2) != str(n):
            raise RuntimeError(f"h2load ({scenario.name}) did not succeed:\n{out.stdout}{out.stderr}")


def main():
    cpus = sorted(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=None,
                    help="length of each measured run (default 5), or of the soak (default 60)")
    ap.add_argument("--quick", action="store_true", help="one round of 2 s runs")
    ap.add_argument("--only", help="comma-separated scenario names")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "brenvik"))
    ap.add_argument("--load-cpu", default=str(cpus[0]) if len(cpus) > 1 else "")
    ap.add_argument("--server-cpu", default=",".join(map(str, cpus[1:])) if len(cpus) > 1 else "")
    ap.add_argument("--skip-memory", action="store_true", help="leave out the RSS phases")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--perf", metavar="DIR", help="record a perf profile of nginx and brenvik during "
                    "each 64-connection run into DIR (costs CPU: the figures of such a run are off)")
    ap.add_argument("--callgrind", metavar="DIR", help="instead of the load runs: brenvik under callgrind, "
                    "instructions per request of each scenario, profiles kept in DIR")
    ap.add_argument("--syscalls", action="store_true", help="instead of the load runs: system calls, "
                    "context switches and page faults per request of nginx and brenvik in each scenario (perf stat)")
    ap.add_argument("--pairs", type=int, metavar="N", help="instead of the load runs: per scenario, N "
                    "alternating 64-connection runs of nginx and brenvik, nothing else between them")
    ap.add_argument("--preload", default="", help="LD_PRELOAD for brenvik only")
    soak_opts = ap.add_argument_group("soak", "--soak: brenvik against fault-injecting mocks for "
                                      "--seconds, every reply and /stats checked (see soak.py)")
    soak_opts.add_argument("--soak", action="store_true", help="run the soak instead of the load runs")
    soak_opts.add_argument("--soak-streams", type=int, default=1000, help="concurrent streaming requests")
    soak_opts.add_argument("--soak-plain", type=int, default=16,
                           help="keep-alive connections of non-streaming requests")
    soak_opts.add_argument("--soak-clients", type=int, default=1, help="client processes")
    soak_opts.add_argument("--soak-settle", type=float, default=10.0,
                           help="longest wait for descriptors and RSS to come back to idle (well "
                           "inside the outbound pool's 30 s idle limit)")
    soak_opts.add_argument("--soak-log-level", default="warn", help="brenvik's log level in the soak")
    args = ap.parse_args()
    if args.soak:
        sys.path.insert(0, HERE)
        import soak
        soak.soak_main(args, sys.modules[__name__])
        return
    if args.seconds is None:
        args.seconds = 5
    global PRELOAD
    PRELOAD = args.preload
    if args.quick:
        args.rounds, args.seconds = 1, 2
    args.workers = len(args.server_cpu.split(",")) if args.server_cpu else len(cpus)
    for tool in ("nginx", "wrk", "h2load", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run bash bench/load/setup.sh first")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no brenvik binary at {args.binary}: run bash bench/load/setup.sh first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    # A terminated run still stops every server it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(f"terminated"))
    h = Harness(args)
    try:
        if args.callgrind:
            h.callgrind()
        elif args.syscalls:
            h.syscalls()
        elif args.pairs:
            h.pairs()
        else:
            h.run()
    finally:
        h.close()


if __name__ == "__main__":
    main()
