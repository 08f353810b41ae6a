#!/usr/bin/env python3
"""Concurrent chats through the HTTP server, as clients send them.

Starts the server on one model file (127.0.0.1, a free port) and, for every level of
concurrency, sends that many chat completions on separate connections: prompts of
different lengths, arrivals staggered, one pass streamed and one not. Every figure is a
ratio to the same run's lone chat:

  tps_ratio       aggregate completion tokens per second (first request sent to last
                  answer received) over the lone chat's
  gap_med_ratio   per stream, the median gap between two streamed tokens over the lone
                  stream's median gap (the list shows every stream)
  gap_max_ratio   per stream, the largest gap over the lone stream's median gap
  gap_pf_ratio    per stream, the largest gap that overlaps another request's prefill
                  (from its sending to its first token) over the lone stream's median gap
  ttft_ms         per stream, milliseconds from sending to the first token
  all_active_ratio  tokens per second over the stretch in which every stream decodes
                  (from the last stream's first token to the first stream's last one)
                  over the lone stream's rate from its first token to its last: the
                  level's own rate, without the arrivals' and the departures' stretches
                  that tps_ratio also counts

The lone chat runs --lone-runs times (3 by default; the later runs on prompts of the
same length whose words start elsewhere, so that none finds the others' prefix cached)
and the run with the median tokens per second is the one every ratio divides by: a
single two-second chat swings by a fifth on a shared machine.

  bench/chat_conc.py BINARY MODEL.gguf [--levels 1,4,8] [--tokens 200] [--stagger-ms 150]
                     [--lone-runs 3] [--rounds N] [--threads N] [--seed S] [--check]
                     [-D key=value ...]

A warm-up pass at the highest level, on other prompts, comes first. One JSON line per
level and mode. The streamed pass takes prompts of its own, of the same numbers of
characters as the plain pass's: had it sent the plain pass's prompts again, the server
would restore their cached prefixes instead of prefilling them, and every streamed figure
would leave out the prefill of the arriving requests. With --rounds N (at most 8) the two
modes run N times over on the same server, each round on prompts of the same numbers of
characters that start unlike any before (no cached prefix is reused), every round's
ratios to its own lone chat; a line per level and mode then gives the medians over the
rounds ("round": "median"): of tps_ratio, and for the streamed pass of all_active_ratio
and of each round's largest gap_med_ratio, gap_max_ratio and gap_pf_ratio. Prefix with
taskset to pin the server's cores; the clients sleep in socket reads. The server admits
max-inflight requests at once (4 by default), so the script raises it to the highest
level unless -D sets it.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WORDS = ("the river keeps a quiet count of stones and every stone remembers the weight of the "
         "water that passed over it in spring when the snow came down from the high fields").split()


# Word steps prime to the word count: prompt numbers i and i + len(WORDS) walk the words
# with different steps, so that no two prompts start alike however many rounds run. Walk
# r is round r's plain pass, walk MAX_ROUNDS + r its streamed pass.
STEPS = (1, 7, 11, 13, 17, 19, 23, 29, 3, 5, 9, 15, 21, 25, 27, 31)
MAX_ROUNDS = len(STEPS) // 2


def prompt_text(i, chars):
    """A prompt of `chars` characters, different for every request."""
    n = len(WORDS)
    step = STEPS[(i // n) % len(STEPS)]
    text = " ".join(WORDS[(i * 7 + k * step) % n] for k in range(chars))
    return text[:max(chars, 1)]


def start_server(binary, model, threads, props, max_level):
    work = tempfile.mkdtemp(prefix="chat_conc_")
    os.mkdir(os.path.join(work, "models"))
    stem = os.path.splitext(os.path.basename(model))[0]
    os.symlink(os.path.realpath(model), os.path.join(work, "models", stem + ".gguf"))
    args = [os.path.realpath(binary), "-Dorvandel.config.server.port=0", "-Dorvandel.config.min-ram-gb=0",
            "-Dorvandel.config.model=" + stem, "-Dorvandel.config.max-connections=0"]
    if not any(p.startswith("orvandel.config.max-inflight=") for p in props):
        props = props + ["orvandel.config.max-inflight=%d" % max_level]
    args += ["-D" + p for p in props]
    env = dict(os.environ)
    if threads:
        env["ORV_THREADS"] = str(threads)
    out = open(os.path.join(work, "out"), "w+")
    err = open(os.environ.get("CHAT_CONC_STDERR", os.path.join(work, "err")), "w+")
    proc = subprocess.Popen(args, cwd=work, stdout=out, stderr=err, env=env)
    port = None
    for _ in range(600):
        out.seek(0)
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", out.read())
        if m:
            port = int(m.group(1))
            break
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    if port is None:
        proc.kill()
        err.seek(0)
        sys.exit("the server did not start:\n" + err.read())
    return proc, port, work, stem


def one_chat(port, model, text, tokens, stream, seed, res):
    body = {"model": model, "messages": [{"role": "user", "content": text}], "max_tokens": tokens,
            "stream": stream}
    if seed is None:
        body["temperature"] = 0
    else:
        body["seed"] = seed
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t0 = time.monotonic()
    conn.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
    resp = conn.getresponse()
    times = []
    n = 0
    if stream:
        while True:
            line = resp.readline()
            if not line:
                break
            line = line.strip()
            if not line.startswith(b"data:"):
                continue
            data = line[5:].strip()
            if data == b"[DONE]":
                break
            ev = json.loads(data)
            ch = ev.get("choices") or [{}]
            delta = ch[0].get("delta") or {}
            if delta.get("content") is not None or delta.get("reasoning_content") is not None:
                if "role" in delta and not delta.get("content") and not delta.get("reasoning_content"):
                    continue
                times.append(time.monotonic())
            u = ev.get("usage")
            if u:
                n = u.get("completion_tokens", n)
        if not n:
            n = len(times)
    else:
        doc = json.loads(resp.read())
        if "usage" not in doc:
            raise RuntimeError("no usage in answer: %r" % (doc,))
        n = doc["usage"]["completion_tokens"]
        res["text"] = doc["choices"][0]["message"].get("content")
        res["prompt_tokens"] = doc["usage"]["prompt_tokens"]
    t1 = time.monotonic()
    conn.close()
    res.update(t0=t0, t1=t1, n=n, times=times)


def run_level(port, model, c, a, stream, only=None, first=0):
    results = [dict() for _ in range(c)]
    threads = []
    for i in range(c):
        if only is not None and i != only:
            results[i] = {"t0": 0.0, "t1": 0.0, "n": 0, "times": []}
            continue
        # 20 .. 80 prompt tokens: the chat template adds about a.template tokens to the
        # text, which the bench files' vocabularies split about one per character.
        target = 20 + (i * 37) % 61
        text = prompt_text(first + i, target - a.template)
        th = threading.Thread(target=one_chat, args=(port, model, text, a.tokens, stream, a.seed, results[i]))
        th.start()
        threads.append(th)
        if i + 1 < c and only is None:
            time.sleep(a.stagger_ms / 1000.0)
    for th in threads:
        th.join()
    if only is not None:
        return results[only]
    start = min(r["t0"] for r in results)
    end = max(r["t1"] for r in results)
    total = sum(r["n"] for r in results)
    out = {"tokens": total, "wall_s": end - start, "tps": total / (end - start),
           "prompt_tokens": [r.get("prompt_tokens", 0) for r in results],
           "texts": [r.get("text") for r in results]}
    if stream:
        out["gaps"] = []
        out["ttft_ms"] = []
        out["gaps_pf"] = []
        # Each request's prefill: from its sending to its first token.
        windows = [(r["t0"], r["times"][0]) for r in results if r["times"]]
        for i, r in enumerate(results):
            t = r["times"]
            g = [(t[k] - t[k - 1]) * 1e3 for k in range(1, len(t))]
            out["gaps"].append((statistics.median(g), max(g)) if g else (0.0, 0.0))
            out["ttft_ms"].append((t[0] - r["t0"]) * 1e3 if t else 0.0)
            own = (r["t0"], t[0]) if t else None
            pf = [(t[k] - t[k - 1]) * 1e3 for k in range(1, len(t))
                  if any(w != own and w[0] < t[k] and t[k - 1] < w[1] for w in windows)]
            out["gaps_pf"].append(max(pf) if pf else 0.0)
        # The stretch in which every stream decodes and the tokens received in it.
        if all(r["times"] for r in results):
            a0 = max(r["times"][0] for r in results)
            a1 = min(r["times"][-1] for r in results)
            n_in = sum(1 for r in results for x in r["times"] if a0 < x <= a1)
            out["all_active_tps"] = n_in / (a1 - a0) if a1 > a0 else 0.0
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("model")
    ap.add_argument("--levels", default="1,4,8")
    ap.add_argument("--tokens", type=int, default=200)
    ap.add_argument("--stagger-ms", type=float, default=150.0)
    ap.add_argument("--lone-runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=1, help="measure both modes this many times; medians follow")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seed", type=int, default=None, help="fixed-seed sampling instead of greedy")
    ap.add_argument("--check", action="store_true",
                    help="also run every prompt alone and report whether each concurrent answer equals it")
    ap.add_argument("--template", type=int, default=21, help="prompt tokens the chat template adds")
    ap.add_argument("-D", dest="props", action="append", default=[])
    a = ap.parse_args()
    if not 1 <= a.rounds <= MAX_ROUNDS:
        ap.error("--rounds takes 1 to %d (each round's passes walk the words their own ways)" % MAX_ROUNDS)
    levels = [int(x) for x in a.levels.split(",")]
    if 1 not in levels:
        levels = [1] + levels
    proc, port, work, model = start_server(a.binary, a.model, a.threads, a.props, max(levels))
    try:
        # Warm-up at the highest level, on prompts that none of the measured ones starts
        # like: the weights paged in, and as many sequence states made and touched as the
        # measured levels take (a new state's first touch is the machine's cost of fresh
        # memory, once per state in a server's life), with no prefix of a measured prompt
        # left in the server's cache.
        run_level(port, model, max(levels), a, True, first=max(levels))
        rounds = a.rounds
        kept = {}
        for rnd in range(rounds):
            for stream in (False, True):
                # Round 0's plain pass takes prompt numbers from 0, as a single round
                # always has; round r's plain pass those of the r-th further walk of the
                # words, its streamed pass those of walk MAX_ROUNDS + r.
                base = (rnd + (MAX_ROUNDS if stream else 0)) * len(WORDS)
                lone = None
                for c in levels:
                    r = run_level(port, model, c, a, stream, first=base)
                    runs = [r]
                    if c == 1:
                        # Prompt numbers past those of the warm-up and the measured levels.
                        runs += [run_level(port, model, 1, a, stream, first=base + 2 * max(levels) + k)
                                 for k in range(a.lone_runs - 1)]
                        r = sorted(runs, key=lambda x: x["tps"])[len(runs) // 2]
                        lone = r
                    line = {"model": os.path.basename(a.model), "stream": stream, "chats": c,
                            "tokens": r["tokens"], "wall_s": round(r["wall_s"], 3), "tps": round(r["tps"], 2),
                            "tps_ratio": round(r["tps"] / lone["tps"], 3)}
                    if rounds > 1:
                        line["round"] = rnd
                    if c == 1:
                        line["lone_runs_tps"] = [round(x["tps"], 2) for x in runs]
                    if not stream:
                        # The level's own prompts (for the lone level, its first run's).
                        line["prompt_tokens"] = runs[0]["prompt_tokens"]
                        if a.check:
                            alone = [run_level(port, model, c, a, False, only=i, first=base)["text"]
                                     for i in range(c)]
                            line["same_as_alone"] = [x == y for x, y in zip(runs[0]["texts"], alone)]
                    if stream:
                        lone_gap = lone["gaps"][0][0] or 1e-9
                        line["lone_gap_ms"] = round(lone_gap, 2)
                        line["gap_med_ratio"] = [round(g[0] / lone_gap, 2) for g in r["gaps"]]
                        line["gap_max_ratio"] = [round(g[1] / lone_gap, 2) for g in r["gaps"]]
                        line["gap_pf_ratio"] = [round(g / lone_gap, 2) for g in r["gaps_pf"]]
                        line["ttft_ms"] = [round(x) for x in r["ttft_ms"]]
                        if r.get("all_active_tps") and lone.get("all_active_tps"):
                            line["all_active_ratio"] = round(r["all_active_tps"] / lone["all_active_tps"], 3)
                    kept.setdefault((stream, c), []).append(line)
                    print(json.dumps(line), flush=True)
        if rounds > 1:
            for (stream, c), lines in kept.items():
                med = {"model": os.path.basename(a.model), "stream": stream, "chats": c, "round": "median",
                       "rounds": rounds,
                       "tps": round(statistics.median(x["tps"] for x in lines), 2),
                       "tps_ratio": round(statistics.median(x["tps_ratio"] for x in lines), 3)}
                if stream:
                    for key in ("gap_med_ratio", "gap_max_ratio", "gap_pf_ratio"):
                        med[key] = round(statistics.median(max(x[key]) for x in lines), 2)
                    active = [x["all_active_ratio"] for x in lines if "all_active_ratio" in x]
                    if active:
                        med["all_active_ratio"] = round(statistics.median(active), 3)
                if "same_as_alone" in lines[0]:
                    med["same_as_alone"] = all(all(x["same_as_alone"]) for x in lines)
                print(json.dumps(med), flush=True)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
