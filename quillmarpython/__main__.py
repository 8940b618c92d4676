import sys

from quillmarpython.cli import main

sys.exit(main())
