#!/usr/bin/env python3
"""Medians of wall time, CPU time (wait4) and peak RSS (GNU time) for each named command,
and their ratios to the last one (the floor). The commands take turns run by run, so that
a changing load on a shared machine weighs on all of them alike; hyperfine's own medians
(run command by command) are printed beside them.

    measure.py RUNS HYPERFINE_JSON [--ratio NAME NAME] [--prepare NAME SHELL_COMMAND]...
               NAME COMMAND [NAME COMMAND]...

--prepare runs a shell command before every run of NAME, untimed; --ratio prints the first
named command's medians over the second's."""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def prepared(command):
    """argv, environment and input file of a command: a leading "env -i" becomes an empty
    environment, a trailing "< FILE" the program's input."""
    words = shlex.split(command)
    environment = None
    if words[:2] == ["env", "-i"]:
        words, environment = words[2:], {}
    source = os.devnull
    if "<" in words:
        at = words.index("<")
        source, words = words[at + 1], words[:at]
    return words, environment, source


def cpu_once(command):
    # Started directly (vfork and exec, no shell), so wait4 reports the program alone.
    words, environment, source = prepared(command)
    with open(source, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.Popen(words, stdin=stdin, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=environment)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"failed ({child.returncode}): {command}")
    return wall, usage.ru_utime + usage.ru_stime


def rss_once(command):
    # Through GNU time, which forks from a small image: a child of Python would carry
    # Python's peak into the program's across exec.
    words, environment, source = prepared(command)
    with tempfile.NamedTemporaryFile("r") as report, open(source, "rb") as stdin:
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + words,
                                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=environment).returncode
        if status != 0:
            sys.exit(f"failed ({status}): {command}")
        return int(report.read().split()[-1])


def main():
    runs = int(sys.argv[1])
    hyperfine = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[2]))["results"]}
    rest = sys.argv[3:]
    prepare, ratio = {}, None
    while rest and rest[0] in ("--prepare", "--ratio"):
        if rest[0] == "--prepare":
            prepare[rest[1]] = rest[2]
        else:
            ratio = (rest[1], rest[2])
        rest = rest[3:]
    pairs = list(zip(rest[0::2], rest[1::2]))
    samples = {name: [] for name, _ in pairs}
    rss = {name: [] for name, _ in pairs}
    spawn = []  # what starting and reaping any program costs here, taken off every wall time
    for _ in range(runs):
        spawn.append(cpu_once("/bin/true")[0])
        for name, command in pairs:
            if name in prepare:
                subprocess.run(prepare[name], shell=True, check=True)
            samples[name].append(cpu_once(command))
            if name in prepare:
                subprocess.run(prepare[name], shell=True, check=True)
            rss[name].append(rss_once(command))
    overhead = statistics.median(spawn)
    figures = {name: (statistics.median(s[0] for s in samples[name]) - overhead,
                      statistics.median(s[1] for s in samples[name]),
                      statistics.median(rss[name]), hyperfine[name]) for name, _ in pairs}
    floor = figures[pairs[-1][0]]
    print(f"medians of {runs} interleaved runs, wall less {overhead * 1e3:.2f} ms of spawning; "
          f"ratios to {pairs[-1][0]}")
    print(f"{'':14}{'wall ms':>9}{'cpu ms':>9}{'rss KiB':>9}{'wall x':>8}{'cpu x':>7}{'rss x':>7}"
          f"{'hyperfine ms':>14}")
    for name, (wall, cpu, peak, alone) in figures.items():
        print(f"{name:14}{wall * 1e3:9.2f}{cpu * 1e3:9.2f}{int(peak):9d}"
              f"{wall / floor[0]:8.2f}{cpu / floor[1]:7.2f}{peak / floor[2]:7.2f}{alone * 1e3:14.2f}")
    if ratio:
        over, under = figures[ratio[0]], figures[ratio[1]]
        print(f"{ratio[0]} / {ratio[1]}: wall x {over[0] / under[0]:.3f}, cpu x {over[1] / under[1]:.3f}, "
              f"rss x {over[2] / under[2]:.3f}, hyperfine x {over[3] / under[3]:.3f}")


main()
