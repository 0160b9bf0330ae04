#!/usr/bin/env python3
"""Generates the home directory that the archive-up benchmark packs.

    gen_archive_home.py DIR [--entries N] [--megabytes M] [--seed S]

A tree of about N entries (directories included) holding about M MiB:
source-like text files (compressible), slices of the machine's own programs
and libraries (binaries), and a few large files of random bytes
(incompressible), in the shares of a developer's home. The same arguments
give the same tree. Prints "<entries> <bytes>" when done.
"""
import argparse
import os
import random
import sys

WORDS = (
    "the of and to in is for on with as by at from this that be are it or an was not "
    "return if else while const auto struct class void int char size_t std string vector "
    "include define namespace template typename public private static inline unsigned "
    "error result status value buffer length offset count index path file directory "
    "read write open close lock unlock wait signal thread task round chunk layer door"
).split()


def text_corpus(rng, size):
    """Source-like text: words, punctuation and indentation."""
    out = []
    total = 0
    while total < size:
        indent = " " * (2 * rng.randrange(0, 4))
        line = indent + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 14)))
        line += rng.choice([";", " {", "", ",", ")"]) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()


def binary_corpus(limit):
    """The bytes of the machine's programs and libraries, up to `limit`."""
    chunks = []
    total = 0
    for root in ("/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib"):
        for dirpath, _, names in os.walk(root):
            for name in sorted(names):
                p = os.path.join(dirpath, name)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                try:
                    with open(p, "rb") as f:
                        data = f.read(4 << 20)
                except OSError:
                    continue
                chunks.append(data)
                total += len(data)
                if total >= limit:
                    return b"".join(chunks)
    return b"".join(chunks) or os.urandom(limit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--entries", type=int, default=30000)
    ap.add_argument("--megabytes", type=int, default=1536)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    budget = args.megabytes << 20
    # Shares of the bytes: random 50 %, binaries 30 %, text 20 %; of the
    # entries: about 7 % directories, 13 % binaries, the few random files,
    # the rest text.
    random_bytes = budget // 2
    binary_bytes = budget * 3 // 10
    text_bytes = budget - random_bytes - binary_bytes
    n_dirs = max(1, args.entries * 7 // 100)
    n_random = max(1, args.megabytes // 8)
    n_binary = max(1, args.entries * 13 // 100)
    n_text = max(1, args.entries - n_dirs - n_random - n_binary)

    os.makedirs(args.dir, exist_ok=True)
    dirs = [""]
    for i in range(n_dirs):
        parent = rng.choice(dirs) if rng.random() < 0.8 else ""
        name = os.path.join(parent, f"d{i:05d}")
        os.makedirs(os.path.join(args.dir, name), exist_ok=True)
        dirs.append(name)

    corpus = text_corpus(rng, 8 << 20)
    binaries = binary_corpus(max(binary_bytes // 4, 64 << 20))
    written = 0
    files = 0

    def emit(name, data):
        nonlocal written, files
        with open(os.path.join(args.dir, rng.choice(dirs), name), "wb") as f:
            f.write(data)
        written += len(data)
        files += 1

    def slice_of(source, size):
        size = min(size, len(source))
        start = rng.randrange(0, len(source) - size + 1)
        return source[start:start + size]

    # Sizes vary around the share's mean (0.2x to 1.8x).
    def sizes(total, count):
        mean = total / count
        return [max(1, int(mean * rng.uniform(0.2, 1.8))) for _ in range(count)]

    for i, size in enumerate(sizes(text_bytes, n_text)):
        emit(f"t{i:05d}.{rng.choice(['c', 'h', 'py', 'md', 'txt', 'json'])}", slice_of(corpus, size))
    for i, size in enumerate(sizes(binary_bytes, n_binary)):
        emit(f"b{i:05d}.bin", slice_of(binaries, size))
    for i, size in enumerate(sizes(random_bytes, n_random)):
        emit(f"r{i:03d}.dat", os.urandom(size))

    print(f"{files + n_dirs} {written}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
