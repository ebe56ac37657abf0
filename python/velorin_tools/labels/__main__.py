"""Entry point of ``python -m velorin_tools.labels``."""

import sys

from .cli import main

sys.exit(main())
