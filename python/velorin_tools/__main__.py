"""``python -m velorin_tools``: the ``velorin`` command."""

import sys

from .cli import main

sys.exit(main())
