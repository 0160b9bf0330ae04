#!/usr/bin/env python3
"""Writes the seed inputs of json_fuzz into a directory (created if needed).

   fuzz/seeds.py DIR

One file per seed, named seed-NNN-<what> and rewritten on every run (other
files in DIR, such as the inputs libFuzzer adds, are left alone): a frame of
every kind the daemon reads (task requests, sync rounds, re-exec), frames in
the exact form the client writes them, sync plans of every direction (object
and positional forms, near misses of their checks), URLs, near misses the
decoders must refuse, and the reader's edges (nesting at and past the limit, integers and doubles at
their range limits, escapes, surrogates, malformed UTF-8, stray bytes).
"""
import json
import os
import sys

MAX_DEPTH = 128  # json::kMaxDepth

seeds = []


def add(name, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.append((name, data))


def frame(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


# ---- Task requests ---------------------------------------------------------

start_full = {
    "op": "start", "id": "t1", "command": "make -j8", "cwd": "/w",
    "max_lifetime_secs": 7200, "stderr": "separate", "ring_session": "r1",
    "ship_url": "https://s/x", "ship_token": "k", "ship_stream": "main",
    "ship_file": ["a=/p/a", "b=/p/b"],
}
add("start-full", frame(start_full))
# As the client writes it: key order fixed, absent strings null, no token.
add("start-client", '{"op":"start","id":"t","command":null,"cwd":"/fuzz","max_lifetime_secs":0,'
    '"stderr":"merge","ring_session":null,"ship_url":null,"ship_stream":null,"ship_file":[]}')
add("start-minimal", '{"op":"start","id":"t","max_lifetime_secs":1}')
add("start-stderr-object", '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null}}')
add("start-stderr-separate-object",
    '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"separate":null}}')
add("start-max-u64", '{"op":"start","id":"t","max_lifetime_secs":18446744073709551615}')
add("status-one", '{"op":"status","id":["a"]}')
add("status-many", '{"op":"status","id":["a","b","\\u00e9\\ud83d\\ude00"]}')
add("status-empty", '{"op":"status","id":[]}')
add("log", '{"op":"log","id":"a","offset":0,"max_bytes":65536}')
add("log-reordered", '{"max_bytes":1,"offset":18446744073709551615,"id":"a","op":"log"}')
add("signal", '{"op":"signal","id":"a","grace_ms":5000}')
add("signal-repeated-key", '{"op":"signal","id":"a","grace_ms":5000,"grace_ms":1}')
add("list", '{"op":"list"}')
add("list-extra", '{"op":"list","extra":[1,2.5e-3,-0,true,false,null,{},[]]}')

# ---- Sync rounds -----------------------------------------------------------

for direction in ("down", "archive-up", "archive-down"):
    add(f"sync-{direction}", frame({"op": "sync", "direction": direction,
                                    "plan": {"b": [1, {"c": "x"}], "a": None},
                                    "roundTimeoutSecs": 30}))
    add(f"sync-{direction}-object", frame({"op": "sync", "direction": {direction: None},
                                           "plan": None}))
add("sync-client", '{"op":"sync","direction":"down","plan":{"a":1,"b":[true,null]}}')
add("sync-timeout-null", '{"op":"sync","direction":"down","plan":[],"roundTimeoutSecs":null}')
add("sync-plan-scalars", '{"op":"sync","direction":"down","plan":"text"}')
add("sync-plan-numbers",
    '{"op":"sync","direction":"archive-up","plan":[0,-1,1.5,-0,1e308,18446744073709551615,'
    '-9223372036854775808],"roundTimeoutSecs":0}')
add("sync-plan-repeated-keys", '{"op":"sync","direction":"down","plan":{"k":1,"k":2,"a":{"k":[]}}}')
add("sync-fields-without-op", '{"direction":"down","plan":{},"roundTimeoutSecs":5,"op":"list"}')

# ---- Re-exec ----------------------------------------------------------------

add("reexec-line", '{"op":"reexec"}\n')
add("reexec-extra", '{"op":"reexec","id":"ignored","plan":[1]}')
add("reexec-then-other-op", '{"op":"reexec","op":"list"}')

# ---- Near misses -------------------------------------------------------------

add("no-op", '{"id":"a"}')
add("op-not-string", '{"op":1}')
add("op-unknown", '{"op":"stat"}')
add("op-case", '{"op":"START","id":"t"}')
add("not-object", '["op","start"]')
add("start-missing-id", '{"op":"start","max_lifetime_secs":1}')
add("start-negative", '{"op":"start","id":"t","max_lifetime_secs":-1}')
add("start-fraction", '{"op":"start","id":"t","max_lifetime_secs":7200.5}')
add("start-exponent", '{"op":"start","id":"t","max_lifetime_secs":1e3}')
add("start-past-u64", '{"op":"start","id":"t","max_lifetime_secs":18446744073709551616}')
add("start-stderr-bad", '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":"both"}')
add("start-stderr-two-keys",
    '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null,"separate":null}}')
add("start-stderr-non-null", '{"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":1}}')
add("start-ship-file-bad", '{"op":"start","id":"t","max_lifetime_secs":1,"ship_file":"a=b"}')
add("status-id-string", '{"op":"status","id":"a"}')
add("log-types", '{"op":"log","id":1,"offset":"0","max_bytes":null}')
add("sync-direction-bad", '{"op":"sync","direction":"up","plan":null}')
add("sync-direction-object-extra", '{"op":"sync","direction":{"down":null,"x":null},"plan":null}')
add("sync-missing-plan", '{"op":"sync","direction":"down"}')
add("sync-timeout-negative", '{"op":"sync","direction":"down","plan":1,"roundTimeoutSecs":-5}')

# ---- Numbers -----------------------------------------------------------------

add("numbers-limits",
    "[0,-0,1,-1,18446744073709551615,18446744073709551616,9223372036854775807,"
    "-9223372036854775808,-9223372036854775809,1.7976931348623157e308,2.2250738585072014e-308,"
    "4.9e-324,5e-325,1e400,-1e400,1e-400,123456789012345678901234567890,0.1e1,1E+2,1e-2]")
add("number-long-mantissa", "0." + "0" * 400 + "1")
add("number-long-integer", "9" * 500)
add("number-huge-exponent", "1e99999999999999999999")
add("number-bare", "42")
for i, bad in enumerate(["01", "1.", ".5", "-", "+1", "1e", "1e+", "-01", "0x10", "1.e5",
                         "Infinity", "NaN", "--1"]):
    add(f"number-bad-{i}", f"[{bad}]")

# ---- Strings -----------------------------------------------------------------

add("escapes", r'["\"\\\/\b\f\n\r\t","\u0000\u001f\u007f\u0080\u07ff\u0800\uffff"]')
add("surrogate-pair", r'["\ud83d\ude00","\uD800\uDC00","\udbff\udfff"]')
add("surrogate-lone-high", r'["\ud800"]')
add("surrogate-high-then-text", r'["\ud800x"]')
add("surrogate-high-high", r'["\ud800\ud800"]')
add("surrogate-lone-low", r'["\udc00"]')
add("escape-bad", r'["\x41"]')
add("escape-short-hex", r'["\u12"]')
add("escape-upper-U", r'["\U0041"]')
add("control-in-string", b'["a\x01b"]')
add("newline-in-string", b'["a\nb"]')
add("unterminated-string", '["abc')
add("utf8-valid", '["é€😀\u07ff\uffff", "\U0010ffff"]')
for name, raw in [
        ("ff", b"\xff"), ("fe", b"\xfe"), ("continuation", b"\x80"),
        ("overlong-slash", b"\xc0\xaf"), ("overlong-nul", b"\xc0\x80"),
        ("overlong-3", b"\xe0\x80\xaf"), ("overlong-4", b"\xf0\x80\x80\xaf"),
        ("surrogate-d800", b"\xed\xa0\x80"), ("surrogate-dfff", b"\xed\xbf\xbf"),
        ("past-10ffff", b"\xf4\x90\x80\x80"), ("f5", b"\xf5\x80\x80\x80"),
        ("truncated-2", b"\xc3"), ("truncated-3", b"\xe2\x82"),
        ("truncated-4", b"\xf0\x9f\x98"), ("bad-second", b"\xe2\x28\xa1")]:
    add(f"utf8-{name}", b'["a' + raw + b'z"]')
    add(f"utf8-{name}-at-end", b'["a' + raw)
    add(f"utf8-{name}-in-key", b'{"op":"start","id":"t","max_lifetime_secs":1,"' + raw + b'":1}')
add("utf8-bom", b"\xef\xbb\xbf" + b'{"op":"list"}')
add("utf8-outside-string", b'{"op":"list"}\xc3\xa9')
add("nul-byte", b'{"op":"list"}\x00')
add("nul-in-string", b'["a\x00b"]')
add("long-string", '["' + "x" * 4093 + '"]')
add("long-escaped-string", '["' + "\\u00e9" * 700 + "\\ud83d\\ude00" * 100 + '"]')

# ---- Nesting -------------------------------------------------------------------

for depth in (MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1):
    add(f"arrays-{depth}", "[" * depth + "]" * depth)
    add(f"objects-{depth}", '{"a":' * (depth - 1) + "{}" + "}" * (depth - 1))
add("arrays-unclosed", "[" * 1000)
add("objects-unclosed", '{"a":' * 1000)
add("mixed-nesting", '[[[[[[[[[[[[[[[[{"a":[{"b":{}}]}]]]]]]]]]]]]]]]]')
add("deep-plan",
    '{"op":"sync","direction":"down","plan":' + '{"p":[' * 60 + "1" + "]}" * 60 + "}")
add("wide-array", "[" + ",".join(str(i) for i in range(1000)) + "]")
add("wide-object", "{" + ",".join(f'"k{i % 50}":{i}' for i in range(300)) + "}")

# ---- Structure and whitespace ---------------------------------------------------

add("whitespace-crlf", '{\r\n  "op" : "list" ,\r\n  "x" : [ ]\r\n}\n')
add("whitespace-only", " \t\r\n")
add("empty", b"")
add("trailing-newlines", '{"op":"list"}\n\n')
add("trailing-garbage", '{"op":"list"}x')
add("two-values", '{"op":"list"} {"op":"reexec"}')
add("vertical-tab", '\v{"op":"list"}')
add("trailing-comma-array", "[1,2,]")
add("trailing-comma-object", '{"op":"list",}')
add("missing-colon", '{"op" "list"}')
add("key-not-string", '{op:"list"}')
add("single-quotes", "{'op':'list'}")
add("comment", '{"op":"list"} // x')
for literal in ("true", "false", "null", "tru", "nul", "falsey", "True", "nulll"):
    add(f"literal-{literal}", f"[{literal}]")

# ---- Sync plans (as files for the plan reader, and frames) ----------------------

C1 = "a" * 64
C2 = "0123456789abcdef" * 4
down = {"door": "https://door.example:8443", "token": "t", "chunkBytes": 65536,
        "concurrency": 4, "proxy": "http://u:p@proxy:3128",
        "files": [{"path": "/home/fuzz/a/b", "size": 70000, "digest": C2, "mode": 420,
                   "chunks": [C1, C2]},
                  {"path": "/home/fuzz//c/./d", "size": 3, "digest": C1, "mode": 384,
                   "chunks": [], "pack": {"chunk": C2, "offset": 65533}}]}
up = {"door": "http://[::1]:8080", "token": "t", "layer": "l-1.x_2", "base": "l0",
      "exclude": {"names": ["node_modules"], "paths": ["/home/fuzz/.cache"],
                  "cacheTags": True, "suffixes": ["a/cache/"]}}
arch_down = {"door": "https://d", "token": "t", "concurrency": 32,
             "layers": [{"layer": "l0", "chunks": [C1]},
                        {"layer": "l1", "chunks": [C2, C2], "deleted": ["x/y", ".h//z/"]}],
             "exclude": {"paths": ["/home/fuzz/x"]}}
add("plan-down", frame(down))
add("plan-up", frame(up))
add("plan-archive-down", frame(arch_down))
add("plan-down-timeout", frame(dict(down, roundTimeoutSecs=30)))
add("plan-up-timeout-bad", frame(dict(up, roundTimeoutSecs=60.0)))
add("plan-down-positional", frame(["https://d", "t", 65536, 1, None,
                                   [["/home/fuzz/f", 1, C1, 420, [C1]],
                                    ["/home/fuzz/g", 0, C1, 420, [], [C2, 65536]]]]))
add("plan-up-positional", frame(["https://d", "t", 8388608, 32, None, "l", None,
                                 [["n"], ["/home/fuzz/p"], False, ["s"]]]))
add("plan-archive-down-positional", frame(["https://d", "t", 1, None, [["l", [C1], ["d"]]], []]))
add("plan-down-near-miss", frame(dict(down, door="https://d/", chunkBytes=65535)))
add("plan-down-outside", '{"door":"https://d","token":"t","files":[{"path":"/home/fuzz/../x",'
    f'"size":1,"digest":"{C1}","mode":0,"chunks":["{C1}"]}}]}}')
add("plan-archive-down-chunkbytes", frame(dict(arch_down, chunkBytes=1048576)))
add("plan-repeated-key", '{"door":"https://d","door":"https://e","token":"t","files":[]}')
add("plan-whitespace", '{\n "door" : "https://d" ,\n "token":"t",\n "files":[ ] }\n')
add("sync-frame-plan-down", frame({"op": "sync", "direction": "down", "plan": down}))

# ---- URLs -------------------------------------------------------------------------

for url in ("https://u:p@Door.Example:443/a/./b/../c?q=1'#f",
            "http://[::ffff:1.2.3.4]:8080/", "http://0x7f.1/", "http://[1:0:0:2::3]/",
            "foo://Host:1/p?x#y", "mailto:x@y", "file:///etc/x", "http://a%2541/",
            "http:\\\\h\\p", "HTTP://h:0080"):
    add("url-" + "".join(ch if ch.isalnum() else "_" for ch in url)[:40], url)

out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
os.makedirs(out, exist_ok=True)
for old in os.listdir(out):
    if old.startswith("seed-"):
        os.remove(os.path.join(out, old))
for i, (name, data) in enumerate(seeds):
    with open(os.path.join(out, f"seed-{i:03d}-{name}"), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
