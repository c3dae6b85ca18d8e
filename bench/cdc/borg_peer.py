# The peer of bench_cdc: Debian's borgbackup buzhash chunker on the same
# files, with an average chunk near ours (at least 4 KiB, a cut on 10 hash
# bits, at most 64 KiB, a 4,095-byte window).
#   borg_peer.py FILE...
# Prints one JSON line: chunk_s (seconds to cut every file), sketch_s (the
# same plus a SHA-256 of each chunk, the work of a sketch) and chunks.
import hashlib
import json
import sys
import time

from borg.chunker import Chunker

chunk_s = sketch_s = 0.0
chunks = 0
for hashing in (False, True):
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            chunker = Chunker(0, 12, 16, 10, 4095)
            start = time.perf_counter()
            for chunk in chunker.chunkify(f):
                if hashing:
                    hashlib.sha256(chunk.data).digest()
                else:
                    chunks += 1
            took = time.perf_counter() - start
        if hashing:
            sketch_s += took
        else:
            chunk_s += took
print(json.dumps({"chunk_s": chunk_s, "sketch_s": sketch_s, "chunks": chunks}))
