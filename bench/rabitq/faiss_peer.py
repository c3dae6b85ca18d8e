# The peer of bench_rabitq: faiss on the same vectors, one thread.
#   faiss_peer.py DIR DIM
# DIR holds data.f32, queries.f32 (unit vectors, row-major) and truth.i32
# (the exact top 10 of each query). Prints one JSON line: flat_query_ms (the
# median time of one IndexFlatIP query) and sq4_recall (IndexScalarQuantizer
# at 4 bits, top 10 against the truth).
import json
import sys
import time

import faiss
import numpy as np

faiss.omp_set_num_threads(1)
folder, dim = sys.argv[1], int(sys.argv[2])
data = np.fromfile(folder + "/data.f32", dtype=np.float32).reshape(-1, dim)
queries = np.fromfile(folder + "/queries.f32", dtype=np.float32).reshape(-1, dim)
truth = np.fromfile(folder + "/truth.i32", dtype=np.int32).reshape(-1, 10)

flat = faiss.IndexFlatIP(dim)
flat.add(data)
times = []
for q in queries:
    start = time.perf_counter()
    flat.search(q.reshape(1, -1), 10)
    times.append(time.perf_counter() - start)
times.sort()

sq = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
sq.train(data)
sq.add(data)
_, found = sq.search(queries, 10)
hits = sum(len(set(found[i]) & set(truth[i])) for i in range(len(queries)))
print(json.dumps({"flat_query_ms": times[len(times) // 2] * 1000, "sq4_recall": hits / (10 * len(queries))}))
