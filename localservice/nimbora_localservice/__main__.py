"""`python3 -m nimbora_localservice --data FOLDER [options]`: see README.md."""

import asyncio
import logging
import sys

from .seeds import SeedFileError
from .service import keep_freed_memory, run
from .settings import parse_args
from .workers import fork_workers


def main(argv=None) -> int:
    settings = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO if settings.verbose else logging.WARNING,
                        stream=sys.stderr, format="localservice %(name)s: %(message)s")
    keep_freed_memory()
    # Forked before any thread starts; with one process the main process carries everything.
    workers = fork_workers(settings.processes) if settings.processes > 1 else []
    try:
        return asyncio.run(run(settings, workers))
    except (OSError, SeedFileError) as e:
        print(f"localservice: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
