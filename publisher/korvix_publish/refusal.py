"""How publish-build fails: a refusal is one line on standard error, after PREFIX, with status
REFUSED, and the updates folder is left as it was."""

PREFIX = "publish-build: "

# Exit statuses.
PUBLISHED = 0      # published (and, with --check, the live files match)
REFUSED = 1        # refused, nothing published
LIVE_DIFFERS = 2   # published, but the live files differ from what was written


class Refused(Exception):
    """A refusal: its text is the line to print (without PREFIX). Raised where the check fails;
    main() prints it once the temporary files are gone."""


class HelpAsked(Exception):
    """-h or --help: the usage text instead of anything else. `options` holds what was read before
    it (a --rollout's moments are shown)."""

    def __init__(self, options=None):
        super().__init__("help")
        self.options = options
