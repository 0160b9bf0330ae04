#!/usr/bin/env python3
"""The file-system floor of a down round: lays a tree into a fresh directory
with the same flushes a round makes, and nothing else.

    down_floor.py SOURCE TARGET [--threads N]

On N threads (8), each file of SOURCE is read, written to a temporary file
beside its place under TARGET (directories made as needed), flushed (fsync),
and renamed into place; then every directory of TARGET, TARGET included, is
flushed once (each gained entries: files, or directories made for them).
Prints the number of files laid.
"""
import argparse
import os
import queue
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("source")
    p.add_argument("target")
    p.add_argument("--threads", type=int, default=8)
    args = p.parse_args()

    files = []
    for top, dirs, names in os.walk(args.source):
        dirs.sort()
        rel = os.path.relpath(top, args.source)
        files.extend(os.path.normpath(os.path.join(rel, n)) for n in sorted(names))

    work = queue.SimpleQueue()
    for n, rel in enumerate(files):
        work.put((n, rel))
    dirs = {os.path.normpath(args.target)}
    lock = threading.Lock()
    errors = []

    def lay():
        try:
            while True:
                try:
                    n, rel = work.get_nowait()
                except queue.Empty:
                    return
                with open(os.path.join(args.source, rel), "rb") as f:
                    data = f.read()
                dest = os.path.join(args.target, rel)
                parent = os.path.dirname(dest)
                os.makedirs(parent, exist_ok=True)
                temp = os.path.join(parent, f".{os.path.basename(dest)}.{n}.tmp")
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.rename(temp, dest)
                with lock:
                    d = os.path.normpath(parent)
                    while d not in dirs:
                        dirs.add(d)
                        d = os.path.dirname(d)
        except Exception as e:  # reported after the threads end
            errors.append(e)

    def flush(paths):
        for d in paths:
            fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    def on_threads(target, parts):
        threads = [threading.Thread(target=target, args=part) for part in parts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    on_threads(lay, [()] * args.threads)
    if errors:
        raise errors[0]
    ordered = sorted(dirs)
    on_threads(flush, [(ordered[i::args.threads],) for i in range(args.threads)])
    print(len(files))


if __name__ == "__main__":
    main()
