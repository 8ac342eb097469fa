"""Runs every benchmark module of this folder (bench_*.py), or the ones named on the command line.

    python -m bench            # all of them
    python -m bench tandem     # bench/bench_tandem.py only
    python -m bench failover   # a pool over two replicas of the local test cluster, one of them killed

Each module's main() measures vestry and its baselines in the same run and prints the ratios.
"""
import importlib
import pathlib
import sys


def main(argv: list[str]) -> int:
    here = pathlib.Path(__file__).parent
    names = argv or sorted(p.stem[len("bench_"):] for p in here.glob("bench_*.py"))
    for name in names:
        print(f"== {name} ==", flush=True)
        importlib.import_module(f"bench.bench_{name}").main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
