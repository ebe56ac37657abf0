"""How much the module's fixed hidden width costs: train the default models'
network with every hidden layer WIDTH wide instead of 128.

Usage: python bench/width_diagnostic.py WIDTH delta_v|tmin [train arguments]

Runs ``python -m velorin_tools.train`` unchanged except for the width, so the
same data, schedule and seed give the same run at width 128. The per-epoch
history (``train_loss``, the bulk split's ``val_median`` and the forward-posed
``select_median``) is the result; a network of another width cannot be loaded
by the module, so its export at the end is refused and reported. Needs torch.
"""

from __future__ import annotations

import functools
import sys

import velorin_tools.torch_export as torch_export
import velorin_tools.train as train


class NotExportable(Exception):
    """The trained network's shape is not the module's."""


def refusing_export(layers_from_torch):
    """``layers_from_torch`` whose shape refusal is told apart from every
    other failure of the run, which must still fail the command."""

    def convert(network):
        try:
            return layers_from_torch(network)
        except ValueError as error:
            raise NotExportable(str(error)) from error

    return convert


def main(argv: list[str]) -> int:
    if len(argv) < 2 or not argv[0].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    width = int(argv[0])
    train.build_network = functools.partial(train.build_network, width)
    torch_export.layers_from_torch = refusing_export(torch_export.layers_from_torch)
    try:
        return train.main(argv[1:])
    except NotExportable as error:
        print(f"not exported (width {width}): {error}")
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
