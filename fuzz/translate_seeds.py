#!/usr/bin/env python3
"""Writes the seed inputs of translate_fuzz into a directory (created if needed).

   fuzz/translate_seeds.py DIR

Each seed is an adapter's output: JSON-RPC lines as a local agent writes
them. One file per seed, named tseed-NNN-<what> and rewritten on every run;
other files in DIR are left alone. The seeds cover every update kind the
session translates (with their near misses), permission requests (valid,
repeated, malformed), responses, other requests and notifications, and the
line edges ("\\r\\n", a last line without "\\n", a line that is not UTF-8).
"""
import json
import os
import sys

seeds = []


def line(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def update(u):
    return line({"jsonrpc": "2.0", "method": "session/update",
                 "params": {"sessionId": "s1", "update": u}})


def add(name, lines, end="\n"):
    seeds.append((name, ("\n".join(lines) + end).encode()))


def chunk(kind, mid, text):
    u = {"sessionUpdate": kind, "content": {"type": "text", "text": text}}
    if mid is not None:
        u["messageId"] = mid
    return update(u)


add("messages", [chunk("agent_message_chunk", "m1", t) for t in "abc"] +
    [chunk("agent_message_chunk", "m2", "d"), chunk("agent_message_chunk", None, "e"),
     chunk("agent_thought_chunk", None, "hmm"), chunk("agent_message_chunk", "m3", "")])
add("long-thought", [chunk("agent_thought_chunk", "t", "\u20ac" * 22000),
                     chunk("agent_message_chunk", "m", "x" * 70000)])
add("tool-calls", [
    update({"sessionUpdate": "tool_call", "toolCallId": "t1", "status": "pending",
            "title": "Read", "kind": "read", "rawInput": {"path": "a"},
            "locations": [{"path": "/a", "line": 3}, {"path": "/b", "line": 1.5}, 7],
            "_meta": {"claudeCode": {"toolName": "Read"}}}),
    update({"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
            "content": [{"type": "content", "content": {"type": "text", "text": "body"}},
                        {"type": "diff", "path": "/a", "newText": "n", "oldText": None}]}),
    update({"sessionUpdate": "tool_call_update", "toolCallId": "t2", "status": "failed",
            "rawOutput": "boom"}),
    update({"sessionUpdate": "tool_call", "toolCallId": "t3", "status": "in_progress",
            "rawInput": {}, "name": ""}),
])
add("usage", [update({"sessionUpdate": "usage_update", "used": u, "size": s})
              for u, s in [(1000.0, 200000), (12.5, 1), (-3, 1), (9e15, 1), (1, 18446744073709551615)]] +
    [update({"sessionUpdate": "usage_update", "size": 1})])
add("commands", [update({"sessionUpdate": "available_commands_update", "availableCommands": [
    {"name": " review ", "description": "R" * 310, "input": {"hint": "h"}},
    {"name": "\u3000"}, {"name": 1}, "x", {"name": "init", "input": {"hint": ""}}]}),
    update({"sessionUpdate": "available_commands_update", "availableCommands": {}})])
add("title", [update({"sessionUpdate": "session_info_update", "title": t})
              for t in [" ", "\u00a0Fix\n", 5, "t" * 66000]])
add("permission", [
    chunk("agent_message_chunk", "m1", "about to"),
    line({"jsonrpc": "2.0", "id": 4, "method": "session/request_permission",
          "params": {"sessionId": "s1", "toolCall": {"toolCallId": "t9", "title": "rm"},
                     "options": [{"kind": "allow_once", "optionId": "a"},
                                 {"kind": "reject_once", "optionId": "r"}]}}),
    line({"jsonrpc": "2.0", "id": 5, "method": "session/request_permission",
          "params": {"toolCall": {"toolCallId": "t9"}, "options": {}}}),
    line({"jsonrpc": "2.0", "id": "x", "method": "session/request_permission",
          "params": {"toolCall": {"toolCallId": 3}}}),
    line({"jsonrpc": "2.0", "id": None, "method": "session/request_permission"}),
])
add("wire", [
    line({"jsonrpc": "2.0", "id": 1, "result": {"sessionId": "s1"}}),
    line({"jsonrpc": "2.0", "id": 1, "error": {"code": -1, "message": "late"}}),
    line({"id": 2, "error": None}), line({"id": -1, "result": 1}), line({"id": 3.0}),
    line({"jsonrpc": "2.0", "id": 9, "method": "fs/read_text_file", "params": {}}),
    line({"jsonrpc": "2.0", "method": "session/other", "params": {"update": {}}}),
    line({"method": 5, "id": 1, "result": 2}),
    "", "not json", "[]", "{}",
], end="")
seeds.append(("crlf-and-bad-utf8",
              (chunk("agent_message_chunk", "m", "a") + "\r\n").encode() + b"\xff\xfe\n" +
              chunk("agent_message_chunk", "m", "b").encode()))
add("unknown-kinds", [update({"sessionUpdate": "plan", "entries": []}), update({"sessionUpdate": 5}),
                      update([1]), update("agent_message_chunk")])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fuzz/translate_seeds.py DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, (name, data) in enumerate(seeds):
        with open(os.path.join(out, "tseed-%03d-%s" % (i, name)), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
