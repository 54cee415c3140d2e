"""`python3 -m nimbora_localservice --data FOLDER [options]`: see README.md."""

import asyncio
import logging
import sys

from .seeds import SeedFileError
from .service import run
from .settings import parse_args


def main(argv=None) -> int:
    settings = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO if settings.verbose else logging.WARNING,
                        stream=sys.stderr, format="localservice %(name)s: %(message)s")
    try:
        return asyncio.run(run(settings))
    except (OSError, SeedFileError) as e:
        print(f"localservice: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
