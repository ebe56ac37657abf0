"""Tables of numbers in and out at the speed of the disk: CSV, Parquet and ``.npy``.

CSV is read by pyarrow's streaming reader, block by block, so progress shows
from the first block on. A file it does not take as it stands (comment or
blank lines after the header, spaces around values, a short line, a cell
that is not a number) is read again by a line-by-line reader, which either
accepts it (comments and blank lines are allowed anywhere) or names the file,
line, column and column name of the first problem. Output is written in
batches of rows with the same progress.

Formats are chosen by the file name: ``.npy`` (a numpy array of shape
(n, columns)), ``.parquet`` or ``.pq``, anything else CSV; ``-`` is CSV on
standard input or output.
"""

from __future__ import annotations

import io
import os
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import IO, Any

import numpy as np
import numpy.typing as npt

__all__ = ["Progress", "Table", "TableError", "read_table", "write_table"]

# Rows per written batch: the granularity of the output's progress.
BATCH_ROWS = 65536
# Bytes per block of the CSV reader: the granularity of the input's progress.
_CSV_BLOCK_BYTES = 4 << 20
# Bytes looked at for leading comments and the header.
_PEEK_BYTES = 1 << 16

FloatArray = npt.NDArray[np.float64]


class TableError(ValueError):
    """A table that cannot be read or written; the message names the file and place."""


class Progress:
    """A one-line progress bar on standard error, drawn only when enabled.

    Redrawn at most ten times a second, and once at the end of each stage.
    """

    def __init__(self, enabled: bool, stream: IO[str] | None = None) -> None:
        self.enabled = enabled
        self.stream = stream if stream is not None else sys.stderr
        self._label = ""
        self._total = 0.0
        self._done = 0.0
        self._unit = "rows"
        self._last = 0.0

    def start(self, label: str, total: float, unit: str = "rows") -> None:
        """Begin a stage of ``total`` units (rows, or MB of input)."""
        self._label, self._total, self._done, self._unit = label, float(total), 0.0, unit
        self._last = 0.0
        self._draw()

    def advance(self, amount: float) -> None:
        self._done += amount
        now = time.monotonic()
        if now - self._last >= 0.1:
            self._draw()

    def finish(self) -> None:
        """End the stage at its total."""
        self._done = self._total
        self._draw()
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()

    def _draw(self) -> None:
        if not self.enabled:
            return
        self._last = time.monotonic()
        fraction = min(self._done / self._total, 1.0) if self._total else 1.0
        bar = "#" * int(30 * fraction)
        if self._unit == "MB":
            count = f"{self._done / 1e6:.0f}/{self._total / 1e6:.0f} MB"
        else:
            count = f"{int(self._done)}/{int(self._total)} {self._unit}"
        self.stream.write(f"\r{self._label:8s} [{bar:<30}] {count} ({fraction:.0%})")
        self.stream.flush()


class Table:
    """Rows of numbers read from a file, with where each row came from.

    Attributes
    ----------
    values : ndarray of float64, shape (n, columns)
    """

    def __init__(
        self,
        values: FloatArray,
        lines: npt.NDArray[np.int64] | None,
        column_names: Sequence[str],
        order: Sequence[int],
    ) -> None:
        self.values = values
        self._lines = lines
        # What a message about value [i, k] names: column order[k] of column_names.
        self.column_names = list(column_names)
        self.order = list(order)

    def origin(self, row: int) -> str:
        """``"line 7"`` for a CSV row, ``"row 6"`` for a numpy or Parquet row."""
        if self._lines is None:
            return f"row {row}"
        return f"line {int(self._lines[row])}"


def _column_label(names: Sequence[str], column: int) -> str:
    if column < len(names):
        return f"column {column + 1} ({names[column]})"
    return f"column {column + 1}"


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _layout(
    header: list[str] | None, header_line: int, names: Sequence[str], label: str
) -> tuple[list[int], list[str], int]:
    """Which field holds each wanted column, the names to report, and fields per line."""
    count = len(names)
    if header is None:
        return list(range(count)), list(names), count
    known = {name.lower(): i for i, name in enumerate(header)}
    if all(name in known for name in names):
        # A header naming every column: columns are taken by name, others ignored.
        return [known[name] for name in names], header, len(header)
    if len(header) == count:
        return list(range(count)), header, count
    missing = [name for name in names if name not in known]
    raise TableError(
        f"{label}, line {header_line}: the header has {len(header)} columns and lacks "
        f"{', '.join(missing)}; give the {count} columns {','.join(names)} "
        "by these names, or in this order with any names or no header"
    )


def _require_finite(
    values: FloatArray, origin: Callable[[int], str], label: str, names: Sequence[str],
    order: Sequence[int],
) -> None:  # fmt: skip
    bad = np.argwhere(~np.isfinite(values))
    if bad.size:
        row, column = (int(v) for v in bad[0])
        raise TableError(
            f"{label}, {origin(row)}, {_column_label(names, order[column])}: "
            f"{float(values[row, column])!r} is not a finite number"
        )


def _read_csv_lines(source: IO[str], label: str, names: Sequence[str]) -> Table:
    """The line-by-line reader: optional header, ``#`` comments and blank lines anywhere."""
    count = len(names)
    lines: list[str] = []
    numbers: list[int] = []
    header: list[str] | None = None
    header_line = 0
    for number, raw in enumerate(source, start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if header is None and not lines and not all(map(_is_number, line.split(","))):
            header = [field.strip() for field in line.split(",")]
            header_line = number
            continue
        lines.append(line)
        numbers.append(number)
    order, column_names, fields_per_line = _layout(header, header_line, names, label)
    values = np.empty((len(lines), count))
    for row, (line, number) in enumerate(zip(lines, numbers, strict=True)):
        fields = line.split(",")
        if len(fields) != fields_per_line:
            raise TableError(
                f"{label}, line {number}: {len(fields)} values, expected {fields_per_line} "
                f"({','.join(column_names)})"
            )
        for column, source_column in enumerate(order):
            text = fields[source_column].strip()
            try:
                values[row, column] = float(text)
            except ValueError:
                raise TableError(
                    f"{label}, line {number}, {_column_label(column_names, source_column)}: "
                    f"{text!r} is not a number"
                ) from None
    return Table(values, np.asarray(numbers, dtype=np.int64), column_names, order)


class _Irregular(Exception):
    """The fast CSV reader does not take the file as it stands: read it line by line."""


def _leading_lines(head: bytes) -> tuple[int, list[str] | None, int]:
    """Lines before the data (comments, blanks, a header), the header and its line number."""
    skipped = 0
    lines = head.split(b"\n")
    # The last piece may be cut short; only whole lines are looked at.
    for raw in lines[:-1]:
        line = raw.decode("utf-8", errors="replace").strip()
        if not line or line.startswith("#"):
            skipped += 1
            continue
        fields = line.split(",")
        if all(map(_is_number, fields)):
            return skipped, None, 0
        return skipped + 1, [field.strip() for field in fields], skipped + 1
    raise _Irregular


def _read_csv_arrow(
    source: Any, size: int, label: str, names: Sequence[str], progress: Progress
) -> Table:
    import pyarrow as pa
    import pyarrow.csv as pacsv

    head = source.read(_PEEK_BYTES)
    source.seek(0)
    skip, header, header_line = _leading_lines(head)
    order, column_names, fields_per_line = _layout(header, header_line, names, label)
    fields = [f"f{i}" for i in range(fields_per_line)]
    try:
        reader = pacsv.open_csv(
            source,
            read_options=pacsv.ReadOptions(
                skip_rows=skip, column_names=fields, block_size=_CSV_BLOCK_BYTES
            ),
            # Blank lines are kept as rows (and refused), so that row i is line skip + 1 + i.
            parse_options=pacsv.ParseOptions(ignore_empty_lines=False),
            convert_options=pacsv.ConvertOptions(
                include_columns=[fields[i] for i in order],
                column_types={fields[i]: pa.float64() for i in order},
                # Only an empty cell is missing; "nan" is the number NaN, as float() reads it.
                null_values=[""],
            ),
        )
        parts = []
        shown = 0
        for batch in reader:
            if any(column.null_count for column in batch.columns):
                raise _Irregular
            parts.append(np.column_stack([c.to_numpy(zero_copy_only=False) for c in batch.columns]))
            # The reader's position runs a block ahead of the batches given.
            position = min(source.tell(), size)
            progress.advance(position - shown)
            shown = position
    except pa.ArrowInvalid:
        raise _Irregular from None
    values = np.concatenate(parts) if parts else np.empty((0, len(names)))
    values = np.ascontiguousarray(values, dtype=np.float64)
    lines = np.arange(skip + 1, skip + 1 + values.shape[0], dtype=np.int64)
    return Table(values, lines, column_names, order)


def _read_csv(path: str, names: Sequence[str], progress: Progress) -> Table:
    import pyarrow as pa

    label = "<stdin>" if path == "-" else path
    if path == "-":
        data = sys.stdin.buffer.read()
        source: Any = pa.BufferReader(data)
        size = len(data)
    else:
        source = pa.OSFile(path, "rb")
        size = os.path.getsize(path)
    progress.start("read", size, "MB")
    try:
        try:
            table = _read_csv_arrow(source, size, label, names, progress)
        except _Irregular:
            source.seek(0)
            text = io.TextIOWrapper(io.BytesIO(source.read()), encoding="utf-8", newline="")
            table = _read_csv_lines(text, label, names)
    finally:
        source.close()
    progress.finish()
    return table


def _read_npy(path: str, names: Sequence[str], progress: Progress) -> Table:
    array = np.load(path, allow_pickle=False, mmap_mode="r")
    if array.ndim == 1 and array.size == len(names):
        array = array.reshape(1, -1)
    if array.ndim != 2 or array.shape[1] != len(names):
        raise TableError(f"{path}: shape {array.shape}, expected (n, {len(names)})")
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TableError(f"{path}: dtype {array.dtype}, expected real numbers")
    progress.start("read", array.shape[0])
    values = np.empty(array.shape)
    for start in range(0, array.shape[0], BATCH_ROWS):
        values[start : start + BATCH_ROWS] = array[start : start + BATCH_ROWS]
        progress.advance(min(BATCH_ROWS, array.shape[0] - start))
    progress.finish()
    return Table(values, None, names, range(len(names)))


def _read_parquet(path: str, names: Sequence[str], progress: Progress) -> Table:
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        file = pq.ParquetFile(path)
    except pa.ArrowInvalid as error:
        raise TableError(f"{path}: not a Parquet file ({error})") from None
    schema = file.schema_arrow
    known = {name.lower(): name for name in schema.names}
    if all(name in known for name in names):
        columns = [known[name] for name in names]
    elif len(schema.names) == len(names):
        columns = list(schema.names)
    else:
        missing = [name for name in names if name not in known]
        raise TableError(
            f"{path}: the file has {len(schema.names)} columns and lacks {', '.join(missing)}; "
            f"give the {len(names)} columns {','.join(names)} by these names, or in this order"
        )
    for index, column in enumerate(columns):
        kind = schema.field(column).type
        if not (pa.types.is_floating(kind) or pa.types.is_integer(kind)):
            raise TableError(
                f"{path}, column {column!r}: type {kind}, expected real numbers "
                f"(for {names[index]})"
            )
    rows = file.metadata.num_rows
    progress.start("read", rows)
    values = np.empty((rows, len(names)))
    start = 0
    for batch in file.iter_batches(batch_size=BATCH_ROWS, columns=columns):
        for index, column in enumerate(batch.columns):
            if column.null_count:
                row = start + int(np.flatnonzero(column.is_null().to_numpy(False))[0])
                raise TableError(
                    f"{path}, row {row}, {_column_label(columns, index)}: null is not a number"
                )
            values[start : start + len(batch), index] = column.to_numpy(zero_copy_only=False)
        start += len(batch)
        progress.advance(len(batch))
    progress.finish()
    return Table(values, None, columns, range(len(names)))


def _is_parquet(path: str) -> bool:
    return path.lower().endswith((".parquet", ".pq"))


def read_table(
    path: str, names: Sequence[str], *, finite: bool = True, progress: Progress | None = None
) -> Table:
    """Read a CSV, Parquet or ``.npy`` file of ``len(names)`` columns; ``-`` reads CSV from stdin.

    Parameters
    ----------
    path : str
    names : sequence of str
        The columns wanted. A CSV header or Parquet schema naming all of them
        (any case) picks them by name, other columns ignored; otherwise the
        file must have exactly these columns in this order.
    finite : bool, default True
        Refuse NaN and infinite values.
    progress : Progress, optional

    Raises
    ------
    TableError
        The file cannot be read, or a value is missing, not a number or not
        finite; the message names the file, the line (or row) and the column.
    """
    progress = progress or Progress(False)
    try:
        if path != "-" and path.endswith(".npy"):
            table = _read_npy(path, names, progress)
        elif path != "-" and _is_parquet(path):
            table = _read_parquet(path, names, progress)
        else:
            table = _read_csv(path, names, progress)
    except OSError as error:
        raise TableError(f"cannot read {path!r}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise TableError(f"{path}: not a text file ({error.reason})") from None
    except ValueError as error:
        if isinstance(error, TableError):
            raise
        raise TableError(f"{path}: not a numpy array file ({error})") from None
    if finite:
        label = "<stdin>" if path == "-" else path
        _require_finite(table.values, table.origin, label, table.column_names, table.order)
    return table


# ---------------------------------------------------------------------------
# Output


def _batches(columns: Mapping[str, npt.NDArray[Any]]) -> Iterator[tuple[int, Any]]:
    import pyarrow as pa

    rows = len(next(iter(columns.values()))) if columns else 0
    for start in range(0, rows, BATCH_ROWS):
        stop = min(start + BATCH_ROWS, rows)
        yield (
            stop - start,
            pa.record_batch(
                [pa.array(values[start:stop]) for values in columns.values()], names=list(columns)
            ),
        )


def _schema(columns: Mapping[str, npt.NDArray[Any]]) -> Any:
    import pyarrow as pa

    return pa.schema([(name, pa.from_numpy_dtype(v.dtype)) for name, v in columns.items()])


def _write_parquet(path: str, columns: Mapping[str, npt.NDArray[Any]], progress: Progress) -> None:
    import pyarrow.parquet as pq

    with pq.ParquetWriter(path, _schema(columns)) as writer:
        for rows, batch in _batches(columns):
            writer.write_batch(batch)
            progress.advance(rows)


def _write_csv(out: IO[bytes], columns: Mapping[str, npt.NDArray[Any]], progress: Progress) -> None:
    import pyarrow.csv as pacsv

    # pyarrow quotes the names of a header it writes; this one is plain.
    out.write((",".join(columns) + "\n").encode())
    # Doubles in their shortest round-trip text, integers as integers.
    options = pacsv.WriteOptions(include_header=False)
    for rows, batch in _batches(columns):
        text = io.BytesIO()
        pacsv.write_csv(batch, text, write_options=options)
        out.write(text.getbuffer())
        progress.advance(rows)
    out.flush()


def write_table(
    path: str | None, columns: Mapping[str, npt.NDArray[Any]], *, progress: Progress | None = None
) -> None:
    """Write columns of equal length as CSV with a header, Parquet or a ``.npy`` array.

    Parameters
    ----------
    path : str or None
        None or ``-``: CSV on standard output.
    columns : mapping of str to 1-D ndarray
        Written in this order with their dtypes (integer columns as integers;
        a ``.npy`` file holds them all as float64, shape (n, columns)).
    progress : Progress, optional

    Raises
    ------
    TableError
        The file cannot be written.
    """
    progress = progress or Progress(False)
    rows = len(next(iter(columns.values()))) if columns else 0
    progress.start("write", rows)
    to_stdout = path is None or path == "-"
    try:
        if to_stdout:
            sys.stdout.flush()
            _write_csv(sys.stdout.buffer, columns, progress)
        elif path is not None and path.endswith(".npy"):
            stacked = np.column_stack([np.asarray(v, np.float64) for v in columns.values()])
            np.save(path, stacked.reshape(rows, len(columns)))
        elif path is not None and _is_parquet(path):
            _write_parquet(path, columns, progress)
        else:
            assert path is not None
            with open(path, "wb") as file:
                _write_csv(file, columns, progress)
    except BrokenPipeError:
        raise
    except OSError as error:
        raise TableError(f"cannot write {path!r}: {error.strerror or error}") from None
    progress.finish()
