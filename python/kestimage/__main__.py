"""python3 -m kestimage run: batches of image files on Dask, from a shell.

    python3 -m kestimage run background frames/ -o corrected/
    python3 -m kestimage run apply_gain frames/*.tif -o out/ --gain gain.tiff --scheduler tcp://head:8786
"""

from __future__ import annotations

import argparse
import json
import sys
import warnings
from typing import Any, Dict, List, Optional, TextIO

PROGRAM = "python3 -m kestimage"

EXAMPLES = f"""examples:
  {PROGRAM} run balance frames/ -o balanced/
  {PROGRAM} run smooth a.png b.png -o out/ --jobs 4
  {PROGRAM} run apply_gain frames/*.tif -o out/ --gain gain.tiff --dark dark.tif
  {PROGRAM} run background frames/ -o out/ --scheduler tcp://head:8786 --json
  {PROGRAM} run background frames/ -o out/ --option background=235 --option keep_colour=True
  {PROGRAM} run --profile profile.json frames/ -o out/
  {PROGRAM} view frames/ -o out/
"""


def _add_output_options(parser: argparse.ArgumentParser) -> None:
    """How the outputs are written, the same for an operation and a profile."""
    parser.add_argument("--force", action="store_true", help="overwrite existing outputs")
    parser.add_argument(
        "--quality", metavar="1-100", type=int,
        help="JPEG outputs' quality (default: the input JPEG's own, estimated from its tables, or 95)",
    )  # fmt: skip
    parser.add_argument("--compression", metavar="0-9", type=int, help="PNG outputs' compression (default: 1)")


def _parser() -> argparse.ArgumentParser:
    from kestimage import batch

    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="KestImage corrections on batches of image files, on Dask.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    run = commands.add_parser(
        "run",
        help="correct image files into a folder, one Dask task per file",
        description=(
            "Corrects each input (image files, and the image files of folders) into DIR, keeping its name "
            "and format. Inputs are never overwritten, existing outputs only with --force, and every "
            "output is written to a temporary file and renamed into place. Runs on Dask's local threads, "
            "or on the cluster of --scheduler, whose workers must see the files under the same paths. "
            "Files that fail are named with the reason and the others go on; the exit code is 1 when any "
            "input was not written (failed, or skipped because its output exists)."
        ),
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument(
        "operation",
        metavar="OPERATION",
        type=lambda name: name.replace("-", "_"),
        choices=batch.OPERATIONS,
        help=f"one of {', '.join(batch.OPERATIONS)}",
    )
    run.add_argument("inputs", metavar="INPUT", nargs="+", help="image files or folders (not recursed)")
    run.add_argument("-o", "--output", metavar="DIR", required=True, help="the output folder (made if missing)")
    run.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, e.g. tcp://head:8786 (default: local threads)")
    run.add_argument("--jobs", metavar="N", type=int, help="local threads (default: the number of cores)")
    run.add_argument(
        "--worker-timeout", metavar="SECONDS", type=float, default=60.0,
        help="with --scheduler: how long to wait for a first worker (default: 60)",
    )  # fmt: skip
    _add_output_options(run)
    run.add_argument("--gain", metavar="GAIN.tiff", help="apply_gain: a gain map of kestimage calibrate (its .json sidecar beside it)")
    run.add_argument("--dark", metavar="DARK", help="apply_gain: a dark frame to subtract first")
    run.add_argument(
        "--option",
        metavar="NAME=VALUE",
        action="append",
        default=[],
        help="an option of the correction, as the tool's flag takes it, e.g. fit=false, background=235, "
        "mode=grey (repeat for several; kestimage.operations() lists them)",
    )
    run.add_argument("--json", action="store_true", help="one JSON object per file on standard output, then a summary")
    run.add_argument("--quiet", action="store_true", help="print nothing but errors")
    run.add_argument(
        "--profile",
        metavar="FILE",
        help="run the steps of a profile (JSON, as the view page saves it) in place of OPERATION: "
        f"{PROGRAM} run --profile FILE INPUT... -o DIR",
    )
    commands.add_parser(
        "view", add_help=False,
        help="a page on the frames to choose a correction by looking, then run it on them all "
        f"({PROGRAM} view --help)",
    )  # fmt: skip
    return parser


def _profile_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=f"{PROGRAM} run --profile FILE",
        description="Runs a profile's steps on each input, in order, into DIR (as kestimage run --profile).",
    )
    parser.add_argument("--profile", metavar="FILE", required=True, help="the profile (JSON)")
    parser.add_argument("inputs", metavar="INPUT", nargs="+", help="image files or folders (not recursed)")
    parser.add_argument("-o", "--output", metavar="DIR", required=True, help="the output folder (made if missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler (default: local threads)")
    parser.add_argument(
        "--worker-timeout", metavar="SECONDS", type=float, default=60.0,
        help="with --scheduler: how long to wait for a first worker (default: 60)",
    )  # fmt: skip
    parser.add_argument("--jobs", metavar="N", type=int, help="local threads (default: the number of cores)")
    _add_output_options(parser)
    parser.add_argument("--json", action="store_true", help="one JSON object per file, then a summary")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    return parser


def _options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Dict[str, Any]:
    from kestimage import _core, batch

    options = {}
    for option in args.option:
        name, equals, text = option.partition("=")
        if not equals or not name.isidentifier():
            parser.error(f"--option {option}: give NAME=VALUE")
        if name == "rgb":
            parser.error("--option rgb: files are read in their own order (blue, green, red); rgb is for arrays")
        try:
            # As the tool reads its flags: 235, mean, 1,1,0.9, true.
            options[name] = _core.parse_option(args.operation, name, text)
        except ValueError as error:
            parser.error(f"--option {option}: {error}")
    if args.operation == "apply_gain":
        if args.gain is None:
            parser.error("apply_gain needs --gain GAIN.tiff")
        options["gain"] = batch.read_gain_map(args.gain)
        if args.dark is not None:
            options["dark"] = batch.read_image(args.dark)
    elif args.gain is not None or args.dark is not None:
        parser.error(f"--gain and --dark are options of apply_gain, not of {args.operation}")
    return options


def _report(summary: Any, args: argparse.Namespace, out: TextIO, err: TextIO) -> None:
    if args.json:
        for record in summary.records:
            out.write(json.dumps(record) + "\n")
        out.write(json.dumps(summary.as_dict()) + "\n")
        out.flush()
    for record in summary.records:
        if record["result"] == "failed":
            err.write(f"error: {record['input']}: {record['reason']}\n")
        elif record["result"] == "skipped" and not args.quiet:
            err.write(f"skipped: {record['input']}: {record['reason']}\n")
    if not args.quiet:
        counts = summary.as_dict()
        line = f"{summary.operation}: {counts['done']} done, {counts['failed']} failed, {counts['skipped']} skipped"
        if counts["not_started"]:
            line += f", {counts['not_started']} not started"
        if counts.get("workers_lost"):
            lost = counts["workers_lost"]
            line += f", {lost} {'worker' if lost == 1 else 'workers'} lost (their frames run again elsewhere)"
        rate = counts["done"] / summary.seconds if summary.seconds > 0 else 0.0
        interrupted = " (interrupted)" if summary.interrupted else ""
        err.write(f"{line} in {summary.seconds:.2f} s, {rate:.1f} frames/s{interrupted}\n")


def _warning_line(
    message: Warning | str, category: type[Warning], filename: str, lineno: int, line: Optional[str] = None
) -> str:
    # A correction's notice ("a 1920 x 1080 frame was padded ..."), said once
    # for all the frames it concerns, as the tool says it.
    return f"warning: {message}\n"


def main(argv: Optional[List[str]] = None) -> int:
    previous = warnings.formatwarning
    warnings.formatwarning = _warning_line
    try:
        return _main(argv)
    finally:
        warnings.formatwarning = previous


def _main(argv: Optional[List[str]]) -> int:
    given = list(sys.argv[1:] if argv is None else argv)
    if given[:1] == ["view"]:
        from kestimage.view import main as view

        return view(given[1:])
    profiled = given[:1] == ["run"] and any(a == "--profile" or a.startswith("--profile=") for a in given)
    parser = _profile_parser() if profiled else _parser()
    args = parser.parse_args(given[1:] if profiled else given)
    from kestimage import batch

    if profiled:
        args.operation, args.option, args.gain, args.dark = None, [], None, None

    if args.jobs is not None:
        if args.jobs < 1:
            parser.error(f"--jobs {args.jobs}: at least 1")
        if args.scheduler is not None:
            parser.error("--jobs is for local threads: the workers of a --scheduler are the cluster's")
    try:
        if profiled:
            from kestimage import load_profile

            args.operation, options = load_profile(args.profile), {}
        else:
            options = _options(args, parser)
    except (OSError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2

    import dask

    progress = sys.stderr.isatty() and not args.quiet
    config = {"num_workers": args.jobs} if args.jobs is not None else {}
    try:
        with dask.config.set(config):
            summary = batch.run(
                args.inputs, args.output, args.operation, scheduler=args.scheduler, force=args.force,
                progress=progress, worker_timeout=args.worker_timeout, quality=args.quality,
                compression=args.compression, **options,
            )  # fmt: skip
    except batch.BatchInterrupted as interrupted:
        _report(interrupted.summary, args, sys.stdout, sys.stderr)
        return 130
    except (OSError, ValueError, TypeError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    except RuntimeError as error:  # the cluster's workers: none, or without kestimage
        print(f"error: {error}", file=sys.stderr)
        return 1
    _report(summary, args, sys.stdout, sys.stderr)
    # As the tool: 1 when any input was not written (failed or skipped).
    return 0 if summary.ok else 1


if __name__ == "__main__":
    sys.exit(main())
