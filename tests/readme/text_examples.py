#!/usr/bin/env python3
"""Runs the README's text examples against the demo model, so that they stay true.

    text_examples.py <orvandel binary> <orvandel-mkmodel binary> <source dir>

The curl lines of the sh blocks of the README's "Run" and "Embeddings, rerank and
scoring" sections are read from README.md itself. The demo model is written by
scripts/demo-model, as scripts/run writes it, and served on a free loopback port with
the repository's conf/server.properties and the arguments scripts/run adds for it. Each
example runs through bash as written, only its 127.0.0.1:8081 replaced by the server's
address, and must answer 200 with a body that fits its request (JSON, or server-sent
events for a stream). Exit status 77 (a skip) when curl is missing.
"""
import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlparse

SECTIONS = ("Run", "Embeddings, rerank and scoring")
README_ADDRESS = "http://127.0.0.1:8081"


def examples(readme_text):
    """(section, command) for every curl line of the sh blocks of SECTIONS, with
    backslash continuations joined."""
    found = []
    section = None
    in_sh = False
    in_fence = False
    pending = ""
    for line in readme_text.splitlines():
        if line.startswith("```"):
            if in_fence:
                in_fence = in_sh = False
            else:
                in_fence = True
                in_sh = line.strip() == "```sh"
            continue
        if not in_fence:
            m = re.match(r"^## (.+?)\s*$", line)
            if m:
                section = m.group(1)
            continue
        if not in_sh or section not in SECTIONS:
            continue
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        command = (pending + line).strip()
        pending = ""
        if command.startswith("curl "):
            found.append((section, command))
    return found


def request_of(command):
    """The URL path and the JSON body (None without one) of a curl command line."""
    words = shlex.split(command, comments=True)
    url = next(w for w in words if w.startswith("http"))
    body = None
    for flag, value in zip(words, words[1:]):
        if flag in ("-d", "--data", "--data-raw", "--data-binary"):
            body = json.loads(value)
    return urlparse(url).path, body


def fail(message):
    raise AssertionError(message)


def check_unit_vector(vector, size):
    if size is not None and len(vector) != size:
        fail(f"an embedding of {len(vector)} components, asked for {size}")
    norm = math.sqrt(sum(x * x for x in vector))
    if not all(math.isfinite(x) for x in vector) or abs(norm - 1.0) > 1e-3:
        fail(f"an embedding of length {norm}, not a unit vector")


def check_stream(body, request):
    events = [line[len("data: "):] for line in body.splitlines() if line.startswith("data: ")]
    if not events or events[-1] != "[DONE]":
        fail("the stream does not end with data: [DONE]")
    chunks = [json.loads(e) for e in events[:-1]]
    if not chunks or any(c.get("object") != "chat.completion.chunk" for c in chunks):
        fail("the stream carries no chat.completion.chunk events")
    text = "".join((c["choices"][0].get("delta") or {}).get("content") or "" for c in chunks if c["choices"])
    if not text:
        fail("the stream carries no content")
    if not any(c["choices"] and c["choices"][0].get("finish_reason") for c in chunks):
        fail("no chunk of the stream gives a finish_reason")


def check_answer(path, request, body):
    """Checks an answer's body against the route and the request that asked for it."""
    if path == "/v1/chat/completions" and request.get("stream"):
        check_stream(body, request)
        return
    answer = json.loads(body)
    if path == "/health":
        if answer.get("available") is not True or "demo" not in answer.get("models", []):
            fail("health does not report the demo model available")
    elif path == "/v1/models":
        if "demo" not in [m.get("id") for m in answer["data"]]:
            fail("the model list leaves out demo")
    elif path == "/v1/chat/completions":
        message = answer["choices"][0]["message"]
        if message.get("role") != "assistant" or not isinstance(message.get("content"), str):
            fail("no assistant message")
        if not 0 < answer["usage"]["completion_tokens"] <= request.get("max_tokens", 1 << 30):
            fail("completion_tokens outside 1..max_tokens")
    elif path == "/v1/embeddings":
        inputs = request["input"] if isinstance(request["input"], list) else [request["input"]]
        if [d["index"] for d in answer["data"]] != list(range(len(inputs))):
            fail("not one embedding per input, in order")
        for d in answer["data"]:
            check_unit_vector(d["embedding"], request.get("dimensions"))
    elif path == "/v1/rerank":
        documents = request["documents"]
        results = answer["results"]
        if len(results) != min(request.get("top_n", len(documents)), len(documents)):
            fail("not top_n results")
        for r in results:
            if r["index"] not in range(len(documents)) or not 0.0 <= r["relevance_score"] <= 1.0:
                fail(f"a result out of range: {r}")
    elif path == "/v1/score":
        choices = request["choices"]
        scores = answer["scores"]
        if len(scores) != len(choices) or abs(sum(scores) - 1.0) > 1e-4:
            fail("not one probability per choice summing to 1")
        if answer["decision"] not in choices:
            fail("the decision is none of the choices")
    else:
        fail(f"no check for the route {path}: add one here")


def start_server(binary, source, work):
    log = open(os.path.join(work, "server.out"), "w")
    # The arguments scripts/run adds for the demo model, and a free port.
    args = [binary, os.path.join(source, "conf", "server.properties"),
            "-Dorvandel.config.model=demo", "-Dorvandel.config.min-ram-gb=0",
            "-Dorvandel.config.server.port=0"]
    proc = subprocess.Popen(args, cwd=work, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        with open(log.name) as f:
            m = re.search(r" listening on (http://127\.0\.0\.1:\d+)$", f.read(), re.M)
        if m:
            return proc, m.group(1)
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    with open(log.name) as f:
        sys.stdout.write(f.read())
    fail("the server did not start")


def main():
    binary, mkmodel, source = (os.path.abspath(a) for a in sys.argv[1:4])
    if shutil.which("curl") is None:
        print("skip: the README's examples need curl")
        return 77
    with open(os.path.join(source, "README.md")) as f:
        found = examples(f.read())
    for section in SECTIONS:
        if not any(s == section for s, _ in found):
            fail(f"no curl example found in the README's section '{section}'")
    work = tempfile.mkdtemp(prefix="orv_readme_")
    proc = None
    failures = 0
    try:
        os.mkdir(os.path.join(work, "models"))
        subprocess.run(["bash", os.path.join(source, "scripts", "demo-model"), mkmodel,
                        os.path.join(work, "models", "demo.gguf")], check=True, stdout=subprocess.DEVNULL)
        proc, url = start_server(binary, source, work)
        # curl prints the status after the body; every other word is the README's own.
        prelude = 'curl() { command curl -w "\\n%{http_code}" "$@"; }\n'
        for section, command in found:
            try:
                if README_ADDRESS not in command:
                    fail(f"the example does not name {README_ADDRESS}")
                run = subprocess.run(["bash", "-c", prelude + command.replace(README_ADDRESS, url)], cwd=work,
                                     capture_output=True, text=True, timeout=30)
                body, _, status = run.stdout.rpartition("\n")
                if run.returncode != 0 or status != "200":
                    fail(f"answered {status or 'nothing'} (curl status {run.returncode}): {body[:400]}")
                path, request = request_of(command)
                check_answer(path, request or {}, body)
                print(f"ok   [{section}] {command}")
            except (AssertionError, ValueError, KeyError, IndexError, TypeError) as e:
                failures += 1
                print(f"FAIL [{section}] {command}\n     {type(e).__name__}: {e}")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(found) - failures} of {len(found)} README examples answered as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
