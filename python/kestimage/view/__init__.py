"""python3 -m kestimage view FOLDER|FILE...: a page on the user's own frames
to choose a correction by looking, then run it on all of them.

The page is served on 127.0.0.1 at a free port; the printed address carries
a random token that every request must carry. Only the folders and files
named here are read, and outputs go only to the folder of ``-o``.
"""

from __future__ import annotations

import argparse
import ipaddress
import sys
from typing import List, Optional

PROGRAM = "python3 -m kestimage view"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description=(
            "Shows the frames of the folders and files given on a local page: pick a frame, a correction and "
            "its options, and the preview follows; copy the command, save the profile, or apply it to all the "
            "frames into OUTPUT; or estimate the flat field from the frames together and try it on them."
        ),
        epilog=f"example:\n  {PROGRAM} frames/ -o corrected/",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("inputs", metavar="FOLDER|FILE", nargs="+", help="the frames (a folder's image files, not recursed)")
    parser.add_argument("-o", "--output", metavar="OUTPUT", help="the folder that profiles and results are written to")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument(
        "--host", default="127.0.0.1",
        help="the address to listen on (default 127.0.0.1; any other lets other machines reach the page, "
        "with the token as its only guard)",
    )  # fmt: skip
    parser.add_argument("--no-browser", action="store_true", help="print the address only; open no browser")
    parser.add_argument(
        "--max-megapixels", type=float, default=120.0,
        help="frames larger than this are refused (default 120)",
    )  # fmt: skip
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("error: the page needs aiohttp (Debian: apt install python3-aiohttp)", file=sys.stderr)
        return 2
    from ._server import Viewer, serve

    try:
        loopback = ipaddress.ip_address(args.host).is_loopback
    except ValueError:
        loopback = args.host == "localhost"
    if not loopback:
        print(
            f"warning: listening on {args.host}: other machines can reach the page; only the token keeps "
            "them from your frames",
            file=sys.stderr,
        )
    try:
        viewer = Viewer(args.inputs, args.output, max_pixels=int(args.max_megapixels * 1e6))
    except (OSError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    return serve(viewer, args.host, args.port, open_browser=not args.no_browser)
