#!/usr/bin/env python3
"""Writes the seed inputs of tar_fuzz into a directory (created if needed).

   fuzz/tar_seeds.py DIR

One file per seed, named seed-NNN-<what> and rewritten on every run: GNU
tar's own archives of a small tree (gnu and pax formats: files, a hard and a
symbolic link, a FIFO, an empty directory, a long name, times before 1970
and with fractions), and the hand-made forms a second reading of the same
bytes once read otherwise than GNU tar (pax records with two blanks or a NUL
in a key, two pax headers, a file named with a trailing slash, a base-256
checksum, a size of 2^63, a pax size past 2^63 - 1).
"""
import os
import subprocess
import sys
import tempfile

seeds = []


def header(name, type_, size=0, mode=0o644, link=b"", mtime=1700000000):
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = b"%07o\0" % mode
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"%011o\0" % mtime
    block[156:157] = type_
    block[157:157 + len(link)] = link
    block[257:265] = b"ustar\x0000"
    return seal(block)


def seal(block):
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def member(name, type_, data=b"", **kw):
    pad = b"\0" * (-len(data) % 512)
    return header(name, type_, len(data), **kw) + data + pad


def pax(*bodies):
    records = b""
    for body in bodies:
        length = len(body) + 2
        while len(str(length)) + 1 + len(body) != length:
            length += 1
        records += str(length).encode() + b" " + body
    return member(b"PaxHeaders/x", b"x", records)


END = b"\0" * 1024
LINK = member(b"x", b"2", link=b"/outside")
FILE = member(b"innocent", b"0", b"pwned")


def gnu_tar_archives():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(root, "d", "empty"))
        with open(os.path.join(root, "d", "f"), "w") as f:
            f.write("file")
        with open(os.path.join(root, "n" * 120), "w") as f:
            f.write("long")
        os.link(os.path.join(root, "d", "f"), os.path.join(root, "hard"))
        os.symlink("/etc/passwd", os.path.join(root, "abs"))
        os.mkfifo(os.path.join(root, "pipe"))
        os.utime(os.path.join(root, "d", "f"), ns=(0, -618062399_500_000_000))
        os.utime(os.path.join(root, "d"), ns=(0, -100_000_000_000))
        for fmt in ("gnu", "pax"):
            out = subprocess.run(["tar", "-C", root, "--format=" + fmt, "-cf", "-", "."],
                                 check=True, capture_output=True).stdout
            seeds.append(("gnu-tar-" + fmt, out))


def hostile():
    seeds.append(("two-blanks", LINK + pax(b" path=x/rootdir/f\n") + FILE + END))
    seeds.append(("nul-in-key", LINK + pax(b"com\0ment=ab\n", b"path=x/rootdir\n") + FILE + END))
    seeds.append(("two-pax", LINK + pax(b"path=x/rootdir\n") + pax(b"path=harmless\n") + FILE + END))
    seeds.append(("file-slash", LINK + member(b"x/", b"0") + END))
    block = bytearray(header(b"x/f", b"0", 4))
    block[148:156] = b" " * 8
    total = sum(block)
    block[148:156] = b"\x80\0\0\0\0\0" + bytes([total >> 8, total & 0xff])
    seeds.append(("base256-checksum", LINK + bytes(block) + b"data" + b"\0" * 508 + END))
    block = bytearray(header(b"x/f", b"0"))
    block[124:136] = b"\x80\0\0\0\x80" + b"\0" * 7
    seeds.append(("size-2-63", LINK + seal(block) + END))
    seeds.append(("pax-size", LINK + pax(b"size=9223372036854775808\n") + member(b"x/f", b"0")
                  + b"A" * 512 + END))


def main():
    if len(sys.argv) != 2:
        print("usage: tar_seeds.py DIR", file=sys.stderr)
        return 2
    gnu_tar_archives()
    hostile()
    os.makedirs(sys.argv[1], exist_ok=True)
    for i, (name, data) in enumerate(seeds):
        with open(os.path.join(sys.argv[1], "seed-%03d-%s" % (i, name)), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
