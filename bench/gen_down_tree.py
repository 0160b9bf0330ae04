#!/usr/bin/env python3
"""Generates the tree that the down benchmark lays into a home, its chunks at a
door and the down plan that names them.

    gen_down_tree.py SOURCE TARGET --origin URL --token T --plan FILE
                     [--small N] [--large-mib M] [--large-files K]
                     [--chunk-bytes B] [--concurrency C] [--seed S]

Writes N small files (256 B to 16 KiB, in directories of 100) and K large
files of M MiB in all (random bytes) under SOURCE, the tree the baseline
copies. Cuts every large file into chunks of B bytes; packs three of every
four small files into pack chunks of up to B bytes and gives the fourth a
chunk of its own, as an uploader would. Every chunk is put to the door at
URL ("PUT /v1/chunks/<sha256>" with the bearer token) over one kept-alive
connection. The plan, written to FILE, lays the same tree under TARGET with
mode 0644. Prints "<files> <bytes> <chunks>" when done.
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import sys
import urllib.parse


class Door:
    def __init__(self, origin, token):
        url = urllib.parse.urlsplit(origin)
        self.conn = http.client.HTTPConnection(url.hostname, url.port)
        self.auth = f"Bearer {token}"
        self.count = 0

    def put(self, data):
        name = hashlib.sha256(data).hexdigest()
        self.conn.request("PUT", f"/v1/chunks/{name}", body=data,
                          headers={"Authorization": self.auth})
        answer = self.conn.getresponse()
        body = answer.read()
        if answer.status not in (200, 201):
            sys.exit(f"gen_down_tree: the door answered {answer.status}: {body!r}")
        self.count += 1
        return name


def main():
    p = argparse.ArgumentParser()
    p.add_argument("source")
    p.add_argument("target")
    p.add_argument("--origin", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--plan", required=True)
    p.add_argument("--small", type=int, default=20000)
    p.add_argument("--large-mib", type=int, default=2048)
    p.add_argument("--large-files", type=int, default=4)
    p.add_argument("--chunk-bytes", type=int, default=8 << 20)
    p.add_argument("--concurrency", type=int, default=8)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()

    rng = random.Random(args.seed)
    door = Door(args.origin, args.token)
    files = []
    total = 0

    # Small files: random sizes, bytes cut from one random pool so that
    # making them costs little.
    pool = rng.randbytes(1 << 20)
    pack, pack_members = bytearray(), []

    def flush_pack():
        nonlocal pack, pack_members
        if not pack_members:
            return
        name = door.put(bytes(pack))
        for entry, offset in pack_members:
            entry["pack"] = {"chunk": name, "offset": offset}
        pack, pack_members = bytearray(), []

    for i in range(args.small):
        rel = f"small/d{i // 100:04d}/f{i % 100:02d}.dat"
        size = rng.randint(256, 16384)
        start = rng.randrange(0, len(pool) - size)
        # The index in front keeps every file's content (and chunk) its own.
        data = (b"%08d" % i + pool[start:start + size])[:size]
        path = os.path.join(args.source, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        entry = {"path": os.path.join(args.target, rel), "size": size,
                 "digest": hashlib.sha256(data).hexdigest(), "mode": 0o644, "chunks": []}
        if i % 4 == 3:
            entry["chunks"] = [door.put(data)]
        else:
            if len(pack) + size > args.chunk_bytes:
                flush_pack()
            pack_members.append((entry, len(pack)))
            pack += data
        files.append(entry)
        total += size
    flush_pack()

    # Large files: random bytes, chunk by chunk.
    per_file = (args.large_mib << 20) // max(args.large_files, 1)
    for k in range(args.large_files if per_file else 0):
        rel = f"large/file{k}.bin"
        path = os.path.join(args.source, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        digest = hashlib.sha256()
        chunks = []
        with open(path, "wb") as f:
            left = per_file
            while left > 0:
                data = os.urandom(min(args.chunk_bytes, left))
                f.write(data)
                digest.update(data)
                chunks.append(door.put(data))
                left -= len(data)
        files.append({"path": os.path.join(args.target, rel), "size": per_file,
                      "digest": digest.hexdigest(), "mode": 0o644, "chunks": chunks})
        total += per_file

    plan = {"door": args.origin, "token": args.token, "chunkBytes": args.chunk_bytes,
            "concurrency": args.concurrency, "files": files, "roundTimeoutSecs": 3600}
    with open(args.plan, "w") as f:
        json.dump(plan, f, separators=(",", ":"))
    print(len(files), total, door.count)


if __name__ == "__main__":
    main()
