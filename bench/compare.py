"""velorin side by side with the tools a user would pick instead.

Usage: python bench/compare.py [--out DIR] [--threads N] [--rows LIST] [--sweep-threads LIST]
                              [--quick] [--skip-native]

Measures, in this one process, on one seeded fixture network and one set of
inputs:

- single predictions from Python: ``fast_predict_vector`` on an 18-value list
  against a plain numpy float32 forward pass, onnxruntime (one intra-op
  thread) and PyTorch eager (``no_grad``, one thread);
- the C++ network evaluation against this machine's floor (the C++ timing
  program ``bench/cpp/bench_network.cpp``, built with CMake);
- batches: ``fast_predict_batch`` against numpy, onnxruntime and PyTorch, on
  one thread and on N threads;
- a sweep of batch sizes (1 to 1e6 rows) and thread counts (1, 2, 4, 8 and
  every available core): ``fast_predict_batch`` against onnxruntime with as
  many intra-op threads, and a Python loop of ``fast_predict_vector``;
- feature lists: ``nn_input_1_rotate_lambert`` against a zero-revolution
  ``pykep.lambert_problem`` and lamberthub's ``izzo2015`` on the same geometries;
- a cross-check on those geometries: the mismatch sizes ``x[4]``, ``x[5]``
  against the distances between the states' velocities and each peer's arc.

The peers get their best case: they evaluate the network alone on inputs that
are already standardised float32 arrays, while velorin's calls start from the
feature lists and do the whole prediction. Repeats are interleaved across
the contenders, so that all of them see the same machine load; ratios are
taken between the best repeats (the least disturbed by other jobs on a shared
machine), and the medians are reported beside them. The ratios are what to
read, not the absolute times.

Writes ``results.json``, ``results.md`` (the tables), ``results.png`` (a bar
chart) and ``results_rows.png`` (time per row against rows, one line per
contender and thread count; both charts if matplotlib is installed) into DIR
(default ``bench/out``) and prints the table. Peers that
are not installed are skipped. The peers come with ``pip install ".[bench]"``.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib
import importlib.metadata
import json
import math
import os
import platform
import statistics
import sys
import tempfile
import time
import timeit
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
import numpy.typing as npt
import velorin
from velorin_tools.model_files import WEIGHT_SHAPES, ModelArrays, read_model_dir, write_model_dir

FloatArray = npt.NDArray[np.float32]
DoubleArray = npt.NDArray[np.float64]

MU = 1.0
#: The largest mismatch-size disagreement with a peer's Lambert arc, relative
#: to the size, that the cross-check accepts: both solve to far better than this.
CROSSCHECK_TOLERANCE = 1e-6
#: Pause before each timed run of a contender, longer than any peer's pool spins.
SETTLE_SECONDS = 0.02


@dataclasses.dataclass
class Row:
    section: str
    name: str
    ns: float  # best repeat: time per call, or per row in a batch
    median_ns: float
    reference: str  # the velorin row of this section that ratios are taken against

    def ratio(self, rows: Sequence[Row]) -> float:
        """How many times longer than the velorin row of the section."""
        base = next(r for r in rows if r.section == self.section and r.name == self.reference)
        return self.ns / base.ns


def optional(name: str) -> ModuleType | None:
    try:
        return importlib.import_module(name)
    except Exception as error:  # noqa: BLE001 (a broken peer install is reported, not fatal)
        print(f"skipping {name}: {type(error).__name__}: {error}", file=sys.stderr)
        return None


def version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


# ---------------------------------------------------------------- fixture network


def fixture_model(directory: Path) -> tuple[velorin.EigenFastPredictor, ModelArrays]:
    """A seeded model of trained-network scale, and its values as the predictor read them."""
    rng = np.random.default_rng(7)
    layers = [
        (rng.normal(0, math.sqrt(2 / s[1]), s), rng.normal(0, 0.1, s[0])) for s in WEIGHT_SHAPES
    ]
    path = write_model_dir(
        directory / "model", layers, rng.normal(size=16), rng.uniform(0.5, 2.0, 16), 3.0, 0.5
    )
    return velorin.EigenFastPredictor(str(path)), read_model_dir(path)


def network_inputs(x: DoubleArray, model: ModelArrays) -> FloatArray:
    """The standardised float32 inputs of the network for feature lists ``x`` (rows)."""
    length = x[:, 0]
    time_squared = length * length * length / x[:, 17]
    time = np.sqrt(time_squared)
    speed = length / time
    f = np.empty((len(x), 16))
    f[:, 0:3] = x[:, 1:4]
    f[:, 3] = x[:, 4] / speed
    f[:, 4] = x[:, 5] / speed
    f[:, 5:13] = x[:, 6:14]
    f[:, 13] = x[:, 14] / time
    f[:, 14] = time_squared * x[:, 15] / length
    f[:, 15] = x[:, 16] / speed
    z: FloatArray = (f.astype(np.float32) - model.x_mean) * (np.float32(1) / model.x_scale)
    return z


def delta_v_from_output(x: DoubleArray, o: npt.ArrayLike, model: ModelArrays) -> DoubleArray:
    """fast_predict_vector's result from a peer's raw network output ``o`` (one per row)."""
    y = np.asarray(o, np.float64).reshape(-1) * model.y_scale + model.y_mean
    speed = x[:, 0] / np.sqrt(x[:, 0] ** 3 / x[:, 17])
    a, b = x[:, 4], x[:, 5]
    lo, hi = np.maximum(np.minimum(a, b), 10.0), np.maximum(a, b)
    k = np.where(lo / hi >= 0.02, 1.0, 0.02 / (lo / hi))
    floor = np.maximum(k * hi, 0.1 * (a + b))
    result: DoubleArray = np.maximum(y * speed, floor)
    return result


def numpy_forward(model: ModelArrays) -> Callable[[FloatArray], FloatArray]:
    """The plain float32 forward pass a user would write: one matrix product per layer.

    A 1-D input (one sample) is multiplied as ``w @ h``, the fastest plain form
    for a single vector; a 2-D batch of rows as ``h @ w.T``.
    """
    weights = [w for w, _ in model.layers]
    biases = [b for _, b in model.layers]
    zero = np.float32(0)

    def forward(z: FloatArray) -> FloatArray:
        h = z
        if z.ndim == 1:
            for w, b in zip(weights[:-1], biases[:-1], strict=True):
                h = np.maximum(w @ h + b, zero)
            return weights[-1] @ h + biases[-1]  # type: ignore[no-any-return]
        for w, b in zip(weights[:-1], biases[:-1], strict=True):
            h = np.maximum(h @ w.T + b, zero)
        return h @ weights[-1].T + biases[-1]  # type: ignore[no-any-return]

    return forward


def onnx_model_bytes(onnx: ModuleType, model: ModelArrays) -> bytes:
    """The network as an ONNX graph: ten Gemm nodes with Relu between them, batch size free."""
    helper, numpy_helper = onnx.helper, onnx.numpy_helper
    nodes, initializers, current = [], [], "z"
    for n, (w, b) in enumerate(model.layers):
        initializers += [numpy_helper.from_array(w, f"w{n}"), numpy_helper.from_array(b, f"b{n}")]
        nodes.append(helper.make_node("Gemm", [current, f"w{n}", f"b{n}"], [f"g{n}"], transB=1))
        current = f"g{n}"
        if n < len(model.layers) - 1:
            nodes.append(helper.make_node("Relu", [current], [f"h{n}"]))
            current = f"h{n}"
    graph = helper.make_graph(
        nodes,
        "velorin_network",
        [helper.make_tensor_value_info("z", onnx.TensorProto.FLOAT, ["n", 16])],
        [helper.make_tensor_value_info(current, onnx.TensorProto.FLOAT, ["n", 1])],
        initializers,
    )
    proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    proto.ir_version = 8  # read by every onnxruntime of the last years
    onnx.checker.check_model(proto)
    data: bytes = proto.SerializeToString()
    return data


def onnx_session(ort: ModuleType, data: bytes, threads: int) -> Any:
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])


def torch_module(torch: ModuleType, model: ModelArrays) -> Any:
    layers: list[Any] = []
    for n, (w, b) in enumerate(model.layers):
        linear = torch.nn.Linear(w.shape[1], w.shape[0])
        with torch.no_grad():
            linear.weight.copy_(torch.from_numpy(w))
            linear.bias.copy_(torch.from_numpy(b))
        layers.append(linear)
        if n < len(model.layers) - 1:
            layers.append(torch.nn.ReLU())
    return torch.nn.Sequential(*layers).eval()


# ------------------------------------------------------------------------ inputs


def feature_lists(rng: np.random.Generator, n: int) -> DoubleArray:
    """Feature lists in unit scale with small mismatches, so that the network decides."""
    x = np.empty((n, 18))
    x[:, 0] = rng.uniform(0.5, 3.0, n)
    x[:, 1] = rng.uniform(0.0, 0.9, n)
    for first in (2, 6, 8, 10, 12):
        angle = rng.uniform(0, 2 * np.pi, n)
        x[:, first], x[:, first + 1] = np.cos(angle), np.sin(angle)
    x[:, 4:6] = rng.uniform(0.0, 0.2, (n, 2))
    x[:, 14] = rng.uniform(0.5, 10.0, n)
    x[:, 15] = rng.uniform(0.01, 0.1, n)
    x[:, 16] = rng.uniform(1.0, 3.0, n)
    x[:, 17] = MU
    return x


def planar_transfers(rng: np.random.Generator, n: int) -> DoubleArray:
    """Transfers whose states lie in the xy plane, both moving counter-clockwise seen from +z.

    On these the feature builder's arc is the prograde zero-revolution arc that
    the peers return, so their velocities can be compared. Transfer angles stay
    0.2 rad away from 0, pi and 2 pi, where the plane of the arc is undefined.
    """
    rows = np.empty((n, 17))
    for i in range(n):
        start = rng.uniform(0, 2 * np.pi)
        sweep = rng.uniform(0.2, np.pi - 0.2) + rng.integers(2) * np.pi
        radii = rng.uniform(0.7, 2.5, 2)
        states = []
        for radius, angle in zip(radii, (start, start + sweep), strict=True):
            radial, along = (
                np.array([np.cos(angle), np.sin(angle), 0.0]),
                np.array([-np.sin(angle), np.cos(angle), 0.0]),
            )
            speed = math.sqrt(MU / radius)
            velocity = speed * (rng.uniform(0.8, 1.2) * along + rng.uniform(-0.2, 0.2) * radial)
            states += [*(radius * radial), *velocity]
        rows[i, :12] = states
        rows[i, 12] = rng.uniform(0.3, 1.2) * np.pi * (radii.mean() ** 1.5)
        rows[i, 13:17] = [1000.0, 0.5, 3.0, MU]
    return rows


# ----------------------------------------------------------------------- timing


@dataclasses.dataclass
class Contender:
    name: str
    statement: str
    scope: dict[str, Any]
    per: int = 1  # how many predictions, rows or solves one run of the statement does


def interleaved_times(
    contenders: Sequence[Contender], repeats: int, min_seconds: float
) -> dict[str, tuple[float, float]]:
    """Best and median nanoseconds per item of each contender, repeats taken in turn across them."""
    timers = {c.name: timeit.Timer(c.statement, globals=c.scope) for c in contenders}
    numbers = {}
    for c in contenders:
        timers[c.name].timeit(1)  # warm up: first-call allocations, JIT, thread pools
        once = min(timers[c.name].repeat(repeat=3, number=1))
        numbers[c.name] = max(1, int(min_seconds / max(once, 1e-7)))
    samples: dict[str, list[float]] = {c.name: [] for c in contenders}
    for _ in range(repeats):
        for c in contenders:
            # Thread pools that spin after a call (onnxruntime's, for a while)
            # would otherwise hold the cores the next contender's threads need.
            time.sleep(SETTLE_SECONDS)
            seconds = timers[c.name].timeit(numbers[c.name])
            samples[c.name].append(seconds / (numbers[c.name] * c.per) * 1e9)
    return {name: (min(values), statistics.median(values)) for name, values in samples.items()}


@contextlib.contextmanager
def blas_threads(limit: int) -> Iterator[None]:
    threadpoolctl = optional("threadpoolctl")
    if threadpoolctl is None:
        yield
        return
    with threadpoolctl.threadpool_limits(limits=limit):
        yield


@contextlib.contextmanager
def intra_op_threads(torch: ModuleType | None, threads: int) -> Iterator[None]:
    """BLAS and torch thread pools of ``threads`` threads while a section is timed."""
    with blas_threads(threads):
        if torch is None:
            yield
            return
        # torch's pool size is process-wide, so it is set per section, outside the timed calls.
        previous = torch.get_num_threads()
        torch.set_num_threads(threads)
        try:
            yield
        finally:
            torch.set_num_threads(previous)


# --------------------------------------------------------------------- sections


PEER_MODULES = ("onnxruntime", "onnx", "torch", "pykep", "lamberthub")


@dataclasses.dataclass
class Peers:
    ort: ModuleType | None
    onnx: ModuleType | None
    torch: ModuleType | None
    pykep: ModuleType | None
    lamberthub: ModuleType | None


def check_peers_agree(
    predictor: velorin.EigenFastPredictor,
    model: ModelArrays,
    x: DoubleArray,
    outputs: dict[str, Any],
) -> dict[str, float]:
    """Largest relative difference of each peer's prediction from velorin's on the same rows."""
    ours = predictor.fast_predict_batch(x)
    worst = {}
    for name, o in outputs.items():
        theirs = delta_v_from_output(x, o, model)
        worst[name] = float(np.max(np.abs(theirs - ours) / np.abs(ours)))
        if worst[name] > 1e-4:
            raise SystemExit(
                f"{name} disagrees with velorin by {worst[name]:.3g}: not the same network"
            )
    return worst


def single_rows(
    predictor: velorin.EigenFastPredictor,
    model: ModelArrays,
    peers: Peers,
    x: DoubleArray,
    args: argparse.Namespace,
) -> tuple[list[Row], dict[str, float]]:
    row = x[0]
    z = network_inputs(x[:1], model)
    forward = numpy_forward(model)
    contenders = [
        Contender(
            "velorin fast_predict_vector",
            "f(x)",
            {"f": predictor.fast_predict_vector, "x": row.tolist()},
        ),
        Contender("numpy float32 forward pass", "f(z)", {"f": forward, "z": z[0]}),
    ]
    outputs: dict[str, Any] = {"numpy": forward(network_inputs(x, model))}
    if peers.ort is not None and peers.onnx is not None:
        session = onnx_session(peers.ort, onnx_model_bytes(peers.onnx, model), 1)
        out_name = session.get_outputs()[0].name
        contenders.append(
            Contender(
                "onnxruntime run, 1 thread",
                "s.run(o, {'z': z})",
                {"s": session, "o": [out_name], "z": z},
            )
        )
        outputs["onnxruntime"] = session.run([out_name], {"z": network_inputs(x, model)})[0]
    if peers.torch is not None:
        torch = peers.torch
        net = torch_module(torch, model)
        contenders.append(
            Contender(
                "torch eager no_grad, 1 thread",
                "m(z)",
                {"torch": torch, "m": net, "z": torch.from_numpy(z)},
            )
        )
        outputs["torch"] = net(torch.from_numpy(network_inputs(x, model))).numpy()
    agreement = check_peers_agree(predictor, model, x, outputs)
    with intra_op_threads(peers.torch, 1):
        medians = interleaved_times(contenders, args.repeats, args.min_seconds)
    reference = contenders[0].name
    return [
        Row("single prediction", name, *ns, reference) for name, ns in medians.items()
    ], agreement


def batch_rows(
    predictor: velorin.EigenFastPredictor,
    model: ModelArrays,
    peers: Peers,
    x: DoubleArray,
    threads: int,
    args: argparse.Namespace,
) -> list[Row]:
    section = f"batch of {len(x)}, {threads} thread{'s' if threads > 1 else ''}"
    z = network_inputs(x, model)
    n = len(x)
    contenders = [
        Contender(
            "velorin fast_predict_batch",
            "f(x, threads=t)",
            {"f": predictor.fast_predict_batch, "x": x, "t": threads},
            n,
        ),
        Contender("numpy float32 forward pass", "f(z)", {"f": numpy_forward(model), "z": z}, n),
    ]
    if peers.ort is not None and peers.onnx is not None:
        session = onnx_session(peers.ort, onnx_model_bytes(peers.onnx, model), threads)
        contenders.append(
            Contender(
                f"onnxruntime run, {threads} intra-op",
                "s.run(o, {'z': z})",
                {"s": session, "o": [session.get_outputs()[0].name], "z": z},
                n,
            )
        )
    if peers.torch is not None:
        contenders.append(
            Contender(
                f"torch eager no_grad, {threads} thread{'s' if threads > 1 else ''}",
                "m(z)",
                {
                    "torch": peers.torch,
                    "m": torch_module(peers.torch, model),
                    "z": peers.torch.from_numpy(z),
                },
                n,
            )
        )
    with intra_op_threads(peers.torch, threads):
        medians = interleaved_times(contenders, args.repeats, args.min_seconds)
    return [Row(section, name, *ns, contenders[0].name) for name, ns in medians.items()]


DEFAULT_ROWS = "1,4,16,64,256,1024,4096,16384,65536,262144,1000000"


@dataclasses.dataclass
class SweepPoint:
    rows: int
    threads: int
    contender: str  # "velorin" or "onnxruntime"
    ns: float  # best repeat, per row
    median_ns: float


def sweep_thread_counts(listed: str) -> list[int]:
    """Thread counts from a list such as ``1,2,4,8,all``; counts above the cores are dropped."""
    cores = len(os.sched_getaffinity(0))
    counts = [cores if item == "all" else int(item) for item in listed.split(",")]
    return sorted({c for c in counts if c <= cores})


def sweep(
    predictor: velorin.EigenFastPredictor,
    model: ModelArrays,
    peers: Peers,
    x: DoubleArray,
    rows: Sequence[int],
    thread_counts: Sequence[int],
    args: argparse.Namespace,
) -> list[SweepPoint]:
    """Per-row times of velorin and onnxruntime at every batch size and thread count."""
    points = []
    onnx_bytes = (
        onnx_model_bytes(peers.onnx, model)
        if peers.ort is not None and peers.onnx is not None
        else None
    )
    for threads in thread_counts:
        session = None if onnx_bytes is None else onnx_session(peers.ort, onnx_bytes, threads)
        for n in rows:
            batch = x[:n]
            contenders = [
                Contender(
                    "velorin",
                    "f(x, threads=t)",
                    {"f": predictor.fast_predict_batch, "x": batch, "t": threads},
                    n,
                )
            ]
            if session is not None:
                contenders.append(
                    Contender(
                        "onnxruntime",
                        "s.run(o, {'z': z})",
                        {
                            "s": session,
                            "o": [session.get_outputs()[0].name],
                            "z": network_inputs(batch, model),
                        },
                        n,
                    )
                )
            # A million rows take seconds on one thread: fewer repeats there.
            repeats = args.repeats if n <= 65536 else max(2, args.repeats // 5)
            times = interleaved_times(contenders, repeats, args.min_seconds)
            for name, (best, median) in times.items():
                points.append(SweepPoint(n, threads, name, best, median))
            print(
                f"  sweep {n:>8} rows, {threads:>2} threads: "
                + ", ".join(f"{name} {best:,.0f} ns" for name, (best, _) in times.items()),
                flush=True,
            )
    return points


def python_loop_ns(predictor: velorin.EigenFastPredictor, x: DoubleArray, args: Any) -> float:
    """Best time per row of a Python loop of ``fast_predict_vector`` over feature lists."""
    lists = x[:2000].tolist()
    loop = Contender(
        "python loop",
        "for v in L: f(v)",
        {"f": predictor.fast_predict_vector, "L": lists},
        len(lists),
    )
    return interleaved_times([loop], args.repeats, args.min_seconds)[loop.name][0]


def peer_velocities(
    peers: Peers, transfers: DoubleArray
) -> dict[str, tuple[DoubleArray, DoubleArray]]:
    """Each peer's prograde zero-revolution arc velocities at both ends, one row per transfer."""
    results = {}
    if peers.pykep is not None:
        v1, v2 = [], []
        for t in transfers:
            solution = peers.pykep.lambert_problem(
                t[0:3].tolist(), t[6:9].tolist(), t[12], t[16], False, 0
            )
            v1.append(solution.v0[0])
            v2.append(solution.v1[0])
        results["pykep"] = (np.array(v1), np.array(v2))
    if peers.lamberthub is not None:
        v1, v2 = [], []
        for t in transfers:
            a, b = peers.lamberthub.izzo2015(
                t[16],
                t[0:3],
                t[6:9],
                t[12],
                M=0,
                prograde=True,
                low_path=True,
                maxiter=100,
                atol=1e-13,
                rtol=1e-13,
            )
            v1.append(a)
            v2.append(b)
        results["lamberthub izzo2015"] = (np.array(v1), np.array(v2))
    return results


def crosscheck(peers: Peers, transfers: DoubleArray) -> dict[str, dict[str, float]]:
    """Mismatch sizes x[4], x[5] against |v1 - v1p|, |v2 - v2p| from each peer's arc.

    No rotation changes a length, so the sizes can be compared in the input
    frame although the builder works in the departure frame.
    """
    features, status = velorin.nn_input_1_rotate_lambert_batch(transfers, return_status=True)
    if not np.all(status == 1):
        raise SystemExit(
            f"the cross-check geometries must all solve; statuses {set(status.tolist())}"
        )
    report = {}
    for name, (v1p, v2p) in peer_velocities(peers, transfers).items():
        expected = np.stack(
            [
                np.linalg.norm(transfers[:, 3:6] - v1p, axis=1),
                np.linalg.norm(transfers[:, 9:12] - v2p, axis=1),
            ],
            axis=1,
        )
        relative = np.abs(features[:, 4:6] - expected) / expected
        report[name] = {
            "geometries": len(transfers),
            "max_relative_difference": float(relative.max()),
            "max_absolute_difference": float(np.abs(features[:, 4:6] - expected).max()),
        }
        if relative.max() > CROSSCHECK_TOLERANCE:
            raise SystemExit(f"mismatch sizes disagree with {name}: {relative.max():.3g} relative")
    return report


def feature_rows(peers: Peers, transfers: DoubleArray, args: argparse.Namespace) -> list[Row]:
    lists = [t.tolist() for t in transfers]
    n = len(transfers)
    contenders = [
        Contender(
            "velorin nn_input_1_rotate_lambert",
            "for t in T: f(t)",
            {"f": velorin.nn_input_1_rotate_lambert, "T": lists},
            n,
        ),
        Contender(
            "velorin nn_input_1_rotate_lambert_batch, 1 thread",
            "f(T)",
            {"f": velorin.nn_input_1_rotate_lambert_batch, "T": transfers},
            n,
        ),
    ]
    if peers.pykep is not None:
        problems = [(t[0:3], t[6:9], t[12], t[16]) for t in lists]
        contenders.append(
            Contender(
                "pykep lambert_problem, 0 revolutions",
                "for r1, r2, t, mu in P:\n    s = L(r1, r2, t, mu, False, 0); s.v0; s.v1",
                {"L": peers.pykep.lambert_problem, "P": problems},
                n,
            )
        )
    if peers.lamberthub is not None:
        problems = [(t[16], t[0:3].copy(), t[6:9].copy(), t[12]) for t in transfers]
        contenders.append(
            Contender(
                "lamberthub izzo2015, 0 revolutions",
                "for mu, r1, r2, t in P: f(mu, r1, r2, t)",
                {"f": peers.lamberthub.izzo2015, "P": problems},
                n,
            )
        )
    medians = interleaved_times(contenders, args.repeats, args.min_seconds)
    return [Row("features", name, *ns, contenders[0].name) for name, ns in medians.items()]


def native_section(calls: int, scaling_threads: Sequence[int] = ()) -> dict[str, float]:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_forward import run_native  # the C++ timing program's driver

    return run_native(calls, ",".join(str(t) for t in scaling_threads))


# ---------------------------------------------------------------------- report


def sweep_targets(
    rows: Sequence[Row],
    points: Sequence[SweepPoint],
    native: dict[str, float] | None,
    loop_ns: float | None,
) -> list[tuple[str, str, float | None, float]]:
    """The batch engine's targets, measured on the sweep and the single calls."""
    at = {(p.rows, p.threads, p.contender): p.ns for p in points}
    thread_counts = sorted({p.threads for p in points})
    sizes = sorted({p.rows for p in points})

    def worst_ratio(threads: int, smallest: int) -> float | None:
        ratios = [
            at[(n, threads, "onnxruntime")] / at[(n, threads, "velorin")]
            for n in sizes
            if n >= smallest and (n, threads, "onnxruntime") in at
        ]
        return min(ratios) if ratios else None

    checks: list[tuple[str, str, float | None, float]] = []
    if not points:
        return checks
    every = thread_counts[-1]
    checks.append(
        ("1 thread, every n >= 16: vs onnxruntime (worst n)", ">=", worst_ratio(1, 16), 1.0)
    )
    checks.append(
        ("1 thread, every n >= 65536: vs onnxruntime (worst n)", ">=", worst_ratio(1, 65536), 1.2)
    )
    checks.append(
        (
            f"{every} threads (all), every n >= 256: vs onnxruntime",
            ">=",
            worst_ratio(every, 256),
            1.5,
        )
    )
    own = [at[(n, 1, "velorin")] / at[(n, every, "velorin")] for n in sizes]
    checks.append((f"{every} threads vs velorin's 1 thread (worst n)", ">=", min(own), 1.0))
    largest = sizes[-1]
    if loop_ns is not None:
        checks.append(
            (
                f"{every} threads, {largest} rows: vs a Python loop of fast_predict_vector",
                ">=",
                loop_ns / at[(largest, every, "velorin")],
                20.0,
            )
        )
    if native:
        plateau = (
            min(at[(n, 1, "velorin")] for n in sizes if n >= 4096) if largest >= 4096 else None
        )
        checks.append(
            (
                f"1-thread plateau / probed compute floor ({native['kernel_lanes']:.0f} lanes)",
                "<=",
                None if plateau is None else plateau / native["probe_floor_ns"],
                1.15,
            )
        )
        if "eight_lane_block_min_ns" in native:
            checks.append(
                (
                    "eight-lane kernel (processors without AVX-512) / 8-lane probed floor",
                    "<=",
                    native["eight_lane_block_min_ns"] / native["eight_lane_probe_floor_ns"],
                    1.15,
                )
            )
        # Best against best: the call's least disturbed repeat against the
        # least disturbed pass over the weights.
        single = next((r.ns for r in rows if r.name == "velorin fast_predict_vector"), None)
        stream = native.get("stream_min_ns", native["stream_ns"])
        checks.append(
            (
                "fast_predict_vector from Python / stream floor (best)",
                "<=",
                None if single is None else single / stream,
                1.25,
            )
        )
    for threads in thread_counts:
        if threads in (8, every) and threads > 1:
            scaling = at[(largest, 1, "velorin")] / at[(largest, threads, "velorin")] / threads
            checks.append((f"scaling on {largest} rows at {threads} threads", ">=", scaling, 0.8))
    return checks


def targets(
    rows: Sequence[Row],
    native: dict[str, float] | None,
    threads: int,
    points: Sequence[SweepPoint] = (),
    loop_ns: float | None = None,
) -> list[dict[str, Any]]:
    def ns(section: str, prefix: str) -> float | None:
        found = [r.ns for r in rows if r.section == section and r.name.startswith(prefix)]
        return found[0] if found else None

    def speedup(section: str, peer: str, ours: str) -> float | None:
        a, b = ns(section, peer), ns(section, ours)
        return None if a is None or b is None else a / b

    single = "single prediction"
    checks: list[tuple[str, str, float | None, float]] = [
        ("fast_predict_vector vs numpy", ">=", speedup(single, "numpy", "velorin"), 10.0),
        (
            "fast_predict_vector vs onnxruntime",
            ">=",
            speedup(single, "onnxruntime", "velorin"),
            1.5,
        ),
        ("C++ evaluation / floor", "<=", native["floor_ratio"] if native else None, 1.3),
        (
            "nn_input_1_rotate_lambert vs pykep",
            ">=",
            speedup("features", "pykep", "velorin nn_input_1_rotate_lambert"),
            2.0,
        ),
    ]
    for section in sorted({r.section for r in rows if r.section.startswith("batch")}):
        checks.append(
            (
                f"{section}: fast_predict_batch vs onnxruntime",
                ">=",
                speedup(section, "onnxruntime", "velorin"),
                1.0,
            )
        )
    checks += [
        (
            "nn_input_1_rotate_lambert vs pykep (issue target)",
            ">=",
            speedup("features", "pykep", "velorin nn_input_1_rotate_lambert"),
            1.3,
        ),
        (
            "nn_input_1_rotate_lambert_batch, 1 thread, vs pykep per row",
            ">=",
            speedup("features", "pykep", "velorin nn_input_1_rotate_lambert_batch"),
            2.5,
        ),
    ]
    checks += sweep_targets(rows, points, native, loop_ns)
    out = []
    for name, sense, measured, target in checks:
        met = (
            None
            if measured is None
            else (measured >= target if sense == ">=" else measured <= target)
        )
        out.append(
            {"name": name, "target": f"{sense} {target:g}", "measured": measured, "met": met}
        )
    return out


def print_table(
    rows: Sequence[Row], native: dict[str, float] | None, report: dict[str, Any]
) -> None:
    section = None
    for r in rows:
        if r.section != section:
            section = r.section
            print(f"\n{section:<58} {'best ns':>10} {'median ns':>10} {'x velorin':>10}")
        print(f"  {r.name:<56} {r.ns:10.0f} {r.median_ns:10.0f} {r.ratio(rows):10.2f}")
    if native:
        print("\nC++ network evaluation")
        print(f"  {'evaluate_network (median)':<56} {native['evaluate_ns']:10.0f}")
        print(f"  {'floor: compute':<56} {native['compute_floor_ns']:10.0f}")
        print(f"  {'floor: stream 538 KB of weights':<56} {native['stream_ns']:10.0f}")
        print(f"  {'evaluate_network / floor':<56} {native['floor_ratio']:10.2f}")
    for name, check in report["crosscheck"].items():
        print(
            f"\ncross-check vs {name}: largest relative difference of x[4], x[5] "
            f"{check['max_relative_difference']:.2e} over {check['geometries']} geometries"
        )
    print("\ntargets")
    for t in report["targets"]:
        measured = "not measured" if t["measured"] is None else f"{t['measured']:.3g}"
        verdict = {True: "met", False: "MISSED", None: ""}[t["met"]]
        print(f"  {t['name']:<56} {t['target']:>7} {measured:>12} {verdict}")


def markdown(rows: Sequence[Row], native: dict[str, float] | None, report: dict[str, Any]) -> str:
    """The tables of the report in Markdown, for docs/benchmarks.md."""
    lines = [
        "| section | contender | best ns per item | median ns | x velorin (best) |",
        "|---|---|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r.section} | {r.name} | {r.ns:,.0f} | {r.median_ns:,.0f} | {r.ratio(rows):.2f} |"
        )
    if native:
        lines += ["", "| C++ network evaluation | ns (median) |", "|---|---:|"]
        lines.append(f"| evaluate_network | {native['evaluate_ns']:,.0f} |")
        lines.append(
            f"| floor: compute ({native['core_ghz']:.2f} GHz measured) "
            f"| {native['compute_floor_ns']:,.0f} |"
        )
        lines.append(f"| floor: stream 538 KB of weights | {native['stream_ns']:,.0f} |")
        lines.append(f"| evaluate_network / floor | {native['floor_ratio']:.3f} |")
    lines += [
        "",
        "| cross-check of x[4], x[5] against | geometries | largest relative difference |",
        "|---|---:|---:|",
    ]
    for name, check in report["crosscheck"].items():
        lines.append(f"| {name} | {check['geometries']} | {check['max_relative_difference']:.2e} |")
    points = report.get("sweep", [])
    if points:
        counts = sorted({p["threads"] for p in points})
        header = "| rows | " + " | ".join(
            f"velorin {t}t | onnxruntime {t}t | ratio {t}t" for t in counts
        )
        lines += ["", header + " |", "|---:|" + "---:|---:|---:|" * len(counts)]
        at = {(p["rows"], p["threads"], p["contender"]): p["ns"] for p in points}
        for n in sorted({p["rows"] for p in points}):
            cells = []
            for t in counts:
                ours, theirs = at.get((n, t, "velorin")), at.get((n, t, "onnxruntime"))
                cells += [
                    f"{ours:,.0f}",
                    "—" if theirs is None else f"{theirs:,.0f}",
                    "—" if theirs is None else f"{theirs / ours:.2f}",
                ]
            lines.append(f"| {n:,} | " + " | ".join(cells) + " |")
        lines.append("")
        lines.append(
            "(ns per row, best repeat; ratio = onnxruntime / velorin, above 1 velorin is faster)"
        )
    if native and any(k.startswith("probe_macs_per_ns_on_") for k in native):
        lines += [
            "",
            "| FMA probe threads | multiply-adds per ns | of linear |",
            "|---:|---:|---:|",
        ]
        probes = sorted(
            (int(k.rsplit("_", 1)[1]), v)
            for k, v in native.items()
            if k.startswith("probe_macs_per_ns_on_")
        )
        base = probes[0][1] / probes[0][0]
        for threads, rate in probes:
            lines.append(f"| {threads} | {rate:,.1f} | {rate / (threads * base):.2f} |")
    lines += ["", "| target | wanted | measured | |", "|---|---|---:|---|"]
    for t in report["targets"]:
        measured = "—" if t["measured"] is None else f"{t['measured']:.3g}"
        verdict = {True: "met", False: "missed", None: ""}[t["met"]]
        lines.append(f"| {t['name']} | {t['target']} | {measured} | {verdict} |")
    return "\n".join(lines) + "\n"


def draw_chart(rows: Sequence[Row], native: dict[str, float] | None, path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        print("matplotlib is not installed: no chart", file=sys.stderr)
        return False
    sections = list(dict.fromkeys(r.section for r in rows))
    panels: list[tuple[str, list[tuple[str, float, float]]]] = [
        (s, [(r.name, r.ns, r.ratio(rows)) for r in rows if r.section == s]) for s in sections
    ]
    if native:
        panels.insert(
            1,
            (
                "C++ network evaluation",
                [
                    ("evaluate_network", native["evaluate_ns"], 1.0),
                    (
                        "floor: compute",
                        native["compute_floor_ns"],
                        native["compute_floor_ns"] / native["evaluate_ns"],
                    ),
                    (
                        "floor: stream weights",
                        native["stream_ns"],
                        native["stream_ns"] / native["evaluate_ns"],
                    ),
                ],
            ),
        )
    heights = [0.5 + 0.45 * len(bars) for _, bars in panels]
    figure, axes = plt.subplots(
        len(panels),
        1,
        figsize=(9, sum(heights) + 0.6),
        gridspec_kw={"height_ratios": heights},
        squeeze=False,
    )
    for ax, (title, bars) in zip(axes[:, 0], panels, strict=True):
        names = [b[0] for b in bars][::-1]
        values = [b[1] for b in bars][::-1]
        colours = [
            "tab:blue" if n.startswith(("velorin", "evaluate")) else "tab:gray" for n in names
        ]
        ax.barh(names, values, color=colours)
        ax.set_xscale("log")
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_title(title + " (ns per item, log scale)", fontsize=9, loc="left")
        ax.tick_params(labelsize=8)
        for y, (value, ratio) in enumerate(zip(values, [b[2] for b in bars][::-1], strict=True)):
            ax.text(value, y, f" {value:,.0f} ns  ({ratio:.2f}x)", va="center", fontsize=7)
        ax.set_xlim(min(values) / 2, max(values) * 8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def draw_sweep(points: Sequence[SweepPoint], loop_ns: float | None, path: Path) -> bool:
    """Time per row against rows, log-log, one line per contender and thread count."""
    if not points:
        return False
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, ax = plt.subplots(figsize=(9, 5.5))
    counts = sorted({p.threads for p in points})
    colours = plt.get_cmap("viridis")(np.linspace(0.0, 0.85, len(counts)))
    for colour, threads in zip(colours, counts, strict=True):
        for contender, style in (("velorin", "-o"), ("onnxruntime", "--s")):
            line = sorted(
                (p.rows, p.ns) for p in points if p.threads == threads and p.contender == contender
            )
            if line:
                ax.plot(
                    *zip(*line, strict=True),
                    style,
                    color=colour,
                    markersize=3.5,
                    label=f"{contender}, {threads} thread{'s' if threads > 1 else ''}",
                )
    if loop_ns is not None:
        ax.axhline(
            loop_ns, color="tab:gray", linestyle=":", label="Python loop of fast_predict_vector"
        )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rows per batch")
    ax.set_ylabel("ns per row (best repeat)")
    ax.set_title("fast_predict_batch against onnxruntime at equal threads", fontsize=10, loc="left")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def machine() -> dict[str, Any]:
    model = (
        next(
            (
                line.split(":", 1)[1].strip()
                for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")
            ),
            platform.processor(),
        )
        if Path("/proc/cpuinfo").exists()
        else platform.processor()
    )
    return {
        "processor": model,
        "cores_available": len(os.sched_getaffinity(0)),
        "python": platform.python_version(),
        "versions": {
            name: version(name)
            for name in (
                "velorin",
                "numpy",
                "onnxruntime",
                "torch",
                "pykep",
                "lamberthub",
                "threadpoolctl",
            )
        },
    }


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "out")
    parser.add_argument(
        "--threads",
        type=int,
        default=len(os.sched_getaffinity(0)),
        help="threads of the many-thread batch rows (default: every available core)",
    )
    parser.add_argument("--batch", type=int, default=1 << 16, help="rows per batch")
    parser.add_argument(
        "--rows", default=DEFAULT_ROWS, help="batch sizes of the sweep, comma-separated"
    )
    parser.add_argument(
        "--sweep-threads",
        default="1,2,4,8,all",
        help="thread counts of the sweep ('all': every available core; larger counts are dropped)",
    )
    parser.add_argument("--geometries", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--min-seconds", type=float, default=0.05, help="length of one timed run")
    parser.add_argument(
        "--quick", action="store_true", help="tiny sizes and repeat counts, for a smoke test"
    )
    parser.add_argument(
        "--skip-native", action="store_true", help="do not build and run the C++ timing"
    )
    parser.add_argument(
        "--skip-peer",
        action="append",
        default=[],
        choices=PEER_MODULES,
        help="leave a peer out even if it is installed (repeatable)",
    )
    args = parser.parse_args(argv)
    if args.quick:
        args.batch, args.geometries, args.repeats, args.min_seconds = 512, 20, 2, 0.002
        args.rows = "1,16,256"
    sweep_rows = [int(float(n)) for n in args.rows.split(",")]
    thread_counts = sweep_thread_counts(args.sweep_threads)
    args.out.mkdir(parents=True, exist_ok=True)

    peers = Peers(*(None if n in args.skip_peer else optional(n) for n in PEER_MODULES))
    rng = np.random.default_rng(2024)
    x = feature_lists(rng, max(args.batch, *sweep_rows))
    transfers = planar_transfers(rng, args.geometries)
    with contextlib.ExitStack() as stack:
        if peers.torch is not None:
            stack.enter_context(peers.torch.no_grad())
        predictor, model = fixture_model(Path(stack.enter_context(tempfile.TemporaryDirectory())))
        rows, agreement = single_rows(predictor, model, peers, x, args)
        native = (
            None if args.skip_native else native_section(200 if args.quick else 5000, thread_counts)
        )
        for threads in dict.fromkeys((1, args.threads)):
            rows += batch_rows(predictor, model, peers, x[: args.batch], threads, args)
        points = sweep(predictor, model, peers, x, sweep_rows, thread_counts, args)
        loop_ns = python_loop_ns(predictor, x, args)
        rows += feature_rows(peers, transfers, args)
        checked = crosscheck(peers, transfers)

    report: dict[str, Any] = {
        "machine": machine(),
        "settings": {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()},
        "rows": [{**dataclasses.asdict(r), "ratio_to_velorin": r.ratio(rows)} for r in rows],
        "native": native,
        "peer_agreement": agreement,
        "crosscheck": checked,
        "sweep": [dataclasses.asdict(p) for p in points],
        "python_loop_ns": loop_ns,
        "targets": targets(rows, native, args.threads, points, loop_ns),
    }
    print_table(rows, native, report)
    (args.out / "results.json").write_text(json.dumps(report, indent=2) + "\n")
    (args.out / "results.md").write_text(markdown(rows, native, report))
    charted = draw_chart(rows, native, args.out / "results.png")
    swept = draw_sweep(points, loop_ns, args.out / "results_rows.png")
    written = ["results.json", "results.md"] + (["results.png"] if charted else [])
    written += ["results_rows.png"] if swept else []
    print("\nwrote " + ", ".join(str(args.out / name) for name in written))
    sys.stdout.flush()
    sys.stderr.flush()
    if peers.pykep is not None:
        # pykep's bundled heyoka closes its cache database in a C exit handler
        # that now and then aborts with a corrupted heap (seen about one run in
        # ten here, never without pykep). Everything is written: skip the handlers.
        os._exit(0)


if __name__ == "__main__":
    main()
