#!/usr/bin/env python3
"""Counts what a fault soak (scripts/soak.sh) expected and what Kafka received.

    soak-count.py --work DIR [--metric-topic NAME]

Reads from the soak's work directory: timetable.txt (what was done when),
configs/NAME.json (the configurations written), logs/*.log (the agent's log:
when it rebuilt its schedule), metrics.jsonl and heartbeats.jsonl (the topics
read back, one message a line, in offset order), buffer/ (cache files left on
disk) and agent-processes.txt. Prints the counts and writes periods.tsv (one
line per group and period) into the work directory.

A group configured at interval I is collected at the grid points t (multiples
of I) and publishes its records with the period start t - I as "timestamp".
A period is due when the schedule had the group for its whole length in one
run of the scheduler, and also across a rebuild of the schedule that left the
group as it was. Periods next to a schedule start or stop, or to a rebuild
that changed the group, are optional: a new group starts its counters again,
so its first collection publishes nothing. Due periods collected between the
sender's last heavy pass and a SIGKILL were only in memory; they are counted
apart. Exit status 0 when no due period was lost outside the SIGKILL window,
1 otherwise.
"""

import argparse
import collections
import datetime
import glob
import json
import math
import os
import re
import sys

MONTHS = {m: i for i, m in enumerate(
    ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"], 1)}
LOG_LINE = re.compile(r"^\[(\d{4})-([A-Z][a-z]{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] (\w+): (.*)$")
ADDED_GROUP = re.compile(r"^Added group (\S+) to metric scheduler")

# How long after a start or rebuild the scheduler may take to run (without a
# debug log that names the moment), and how long before a stop a collection
# must have started to be expected to finish.
START_DELAY = {"start": 15.0, "reconfigure": 6.0, "scheduler-restart": 6.0}
END_MARGIN = 4.0
# A rebuild stops the old scheduler only after the new configuration is read.
STOP_DELAY = {"reconfigure": 10.0, "scheduler-restart": 2.0, "kill": 0.0, "term": 3.0, "died": 0.0}
# What a SIGKILL may lose: records only in memory. The sender produces and
# spills at its heavy passes, 60 s apart; a few seconds more for the pass.
KILL_WINDOW = 75.0
# A configuration write must be applied within this time while ZooKeeper is up.
APPLY_LIMIT = 60.0


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def clock(seconds):
    return utc(seconds).strftime("%H:%M:%S")


def parse_stamp(text):
    """'2026-12-14 12:00:10.000 UTC' -> seconds since the epoch."""
    value = datetime.datetime.strptime(text[:23], "%Y-%m-%d %H:%M:%S.%f")
    return value.replace(tzinfo=datetime.timezone.utc).timestamp()


def read_timetable(path):
    events = []
    with open(path) as handle:
        for line in handle:
            words = line.split()
            if len(words) >= 3:
                events.append((float(words[0]), words[2], words[3:]))
    return events


def read_configurations(directory):
    """NAME -> {group: interval in seconds}, and the heartbeat interval of the last one read."""
    configurations = {}
    heartbeat = 60
    for path in glob.glob(os.path.join(directory, "*.json")):
        with open(path) as handle:
            document = json.load(handle)
        groups = {}
        for entry in document.get("MetricGroups", []):
            groups[entry["GroupName"]] = int(entry["CollectionIntervalMS"]) // 1000
        configurations[os.path.basename(path)[:-5]] = groups
        heartbeat = int(document.get("HeartbeatIntervalSeconds", heartbeat))
    return configurations, heartbeat


def read_log(directory):
    """(epoch second, level, text) of every line of the agent's logs, in time order."""
    lines = []
    for path in sorted(glob.glob(os.path.join(directory, "*.log"))):
        with open(path, errors="replace") as handle:
            for line in handle:
                match = LOG_LINE.match(line.rstrip("\n"))
                if not match:
                    continue
                year, month, day, hour, minute, second, level, text = match.groups()
                at = datetime.datetime(int(year), MONTHS[month], int(day), int(hour), int(minute), int(second),
                                       tzinfo=datetime.timezone.utc).timestamp()
                lines.append((at, level, text))
    lines.sort(key=lambda item: item[0])
    return lines


def group_of(record_name, groups):
    """The configured group a record belongs to ("CPU_Summary" -> "CPU")."""
    if record_name in groups:
        return record_name
    if record_name == "Workload":
        return "Process_Data"
    best = None
    for group in groups:
        if record_name.startswith(group + "_") and (best is None or len(group) > len(best)):
            best = group
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--metric-topic", default="metrics")
    options = parser.parse_args()
    work = options.work

    events = read_timetable(os.path.join(work, "timetable.txt"))
    configurations, heartbeat_seconds = read_configurations(os.path.join(work, "configs"))
    all_groups = sorted({g for c in configurations.values() for g in c})
    log = read_log(os.path.join(work, "logs"))

    # Runs of the agent process, and what happened to ZooKeeper meanwhile.
    lives = []
    writes = []
    zookeeper_down = []
    kafka_down = []
    down_since = None
    kafka_since = None
    for at, event, words in events:
        if event == "agent-start":
            lives.append({"pid": words[0], "start": at, "end": None, "how": None})
        elif event in ("agent-kill", "agent-term", "agent-died") and lives and lives[-1]["end"] is None:
            lives[-1]["end"] = at
            lives[-1]["how"] = {"agent-kill": "kill", "agent-term": "term", "agent-died": "died"}[event]
        elif event == "config":
            writes.append((at, words[0]))
        elif event in ("zk-stop", "zk-cut"):
            down_since = at
        elif event in ("zk-start", "zk-restore") and down_since is not None:
            zookeeper_down.append((down_since, at))
            down_since = None
        elif event == "kafka-down":
            kafka_since = at
        elif event == "kafka-up" and kafka_since is not None:
            kafka_down.append((kafka_since, at))
            kafka_since = None
    end_of_run = events[-1][0] if events else 0
    for life in lives:
        if life["end"] is None:
            life["end"] = end_of_run
            life["how"] = "term"
    kills = [life["end"] for life in lives if life["how"] == "kill"]

    # The timetable notes a write just before it is made; the log has whole
    # seconds. Older timetables noted it just after, hence some slack.
    def configuration_at(t):
        name = None
        for at, written in writes:
            if at <= t + 2.0:
                name = written
        return name

    # Schedule rebuilds from the log; a failed reconfiguration keeps the old schedule.
    rebuilds = []
    pending_reconfigure = None
    added = collections.defaultdict(list)  # group -> [seconds] of "Added group" lines
    for at, level, text in log:
        if "Reconfiguring collector" in text:
            if pending_reconfigure is not None:
                rebuilds.append((pending_reconfigure, "reconfigure"))
            pending_reconfigure = at
        elif "Collector configuration update failed" in text and pending_reconfigure is not None:
            pending_reconfigure = None
        elif "metric scheduler is not running. Attempting to restart" in text:
            rebuilds.append((at, "scheduler-restart"))
        else:
            match = ADDED_GROUP.match(text)
            if match:
                added[match.group(1)].append(at)
    if pending_reconfigure is not None:
        rebuilds.append((pending_reconfigure, "reconfigure"))
    rebuilds.sort()

    problems = []
    # Every configuration written while the agent ran must be applied.
    for at, name in writes:
        if not any(life["start"] <= at < life["end"] for life in lives):
            continue
        grace = APPLY_LIMIT + sum(max(0.0, min(b, at + APPLY_LIMIT) - max(a, at)) for a, b in zookeeper_down)
        if not any(at - 2.0 <= r <= at + grace for r, kind in rebuilds if kind == "reconfigure"):
            problems.append(f"configuration {name} written at {clock(at)} was not applied within {grace:.0f} s")

    # Classes of the periods. expected: the group ran for the whole period in
    # one schedule; optional: next to a schedule start or stop, or to a rebuild
    # that changed the group; rebuild: next to a rebuild that left the group as
    # it was, so the period is due all the same; kill-window: expected or
    # rebuild, but collected after the sender's last pass before a SIGKILL.
    rank = {"optional": 0, "kill-window": 1, "rebuild": 2, "expected": 3}
    classes = {g: {} for g in all_groups}  # group -> period start -> [label, interval]
    intervals = collections.defaultdict(set)
    epoch_lines = []

    def mark(group, ts, label, interval):
        previous = classes[group].get(ts)
        if previous is None or rank[label] > rank[previous[0]]:
            classes[group][ts] = [label, interval]

    for life in lives:
        bounds = [(life["start"], "start")] + [(r, k) for r, k in rebuilds if life["start"] < r < life["end"]]
        epochs = []
        for index, (begin, kind) in enumerate(bounds):
            if index + 1 < len(bounds):
                end, end_kind = bounds[index + 1]
            else:
                end, end_kind = life["end"], life["how"]
            name = configuration_at(begin)
            groups = configurations.get(name, {})
            epoch_lines.append(f"  {clock(begin)} - {clock(end)}  {kind:17s} configuration {name}")
            first_grids = {}
            for group, interval in groups.items():
                intervals[group].add(interval)
                # Without a debug log the scheduler started at most START_DELAY after the boundary.
                start_hi = begin + START_DELAY[kind]
                starts = [a for a in added.get(group, []) if begin - 1.0 <= a <= begin + 120.0]
                if starts:
                    start_hi = min(starts) + 1.0
                first_grid = math.floor(start_hi / interval) * interval + interval
                first_grids[group] = first_grid
                ts = math.floor((begin - interval) / interval) * interval
                while ts + interval <= end + STOP_DELAY[end_kind]:
                    expected = ts >= first_grid and ts + interval <= end - END_MARGIN
                    mark(group, ts, "expected" if expected else "optional", interval)
                    ts += interval
            epochs.append((begin, end, groups, first_grids))
        # A rebuild that kept a group as it was: its periods across the rebuild are due.
        for (_, _, before, _), (begin, end, after, first_grids) in zip(epochs, epochs[1:]):
            for group, interval in after.items():
                if before.get(group) != interval:
                    continue
                ts = math.floor((begin - END_MARGIN - interval) / interval) * interval + interval
                while ts < first_grids[group] and ts + interval <= end - END_MARGIN:
                    mark(group, ts, "rebuild", interval)
                    ts += interval

    # What arrived: per group and period the messages, distinct payloads and records.
    received = collections.defaultdict(lambda: collections.defaultdict(list))
    measured = collections.defaultdict(set)
    unknown = collections.Counter()
    unparsed = 0
    total_messages = 0
    with open(os.path.join(work, "metrics.jsonl"), errors="replace") as handle:
        for line in handle:
            line = line.rstrip("\n")
            if not line:
                continue
            total_messages += 1
            try:
                message = json.loads(line)
                record = message["groupName"]
                ts = parse_stamp(message["timestamp"])
            except (ValueError, KeyError, TypeError):
                unparsed += 1
                continue
            group = group_of(record, all_groups)
            if group is None:
                unknown[record] += 1
                continue
            received[group][ts].append((record, line))
            # The first collection of a group measured no interval; it says nothing about the sender.
            if message.get("interval"):
                measured[group].add(ts)

    # A SIGKILL loses what was only in memory: the records published since the
    # sender's last heavy pass, which produced or spilled everything before it.
    # The newest collection before the kill that arrived marks that pass (a few
    # seconds earlier, for a collection that published after it); the window is
    # never longer than KILL_WINDOW. A group's first collection after the
    # restart carries a period before it and no interval, so it does not count.
    kill_windows = []
    for kill_at in kills:
        newest = None
        for group in all_groups:
            for ts, (label, interval) in classes[group].items():
                if ts in measured[group] and ts + interval <= kill_at:
                    newest = ts + interval if newest is None else max(newest, ts + interval)
        begin = kill_at - KILL_WINDOW if newest is None else max(newest - 5.0, kill_at - KILL_WINDOW)
        kill_windows.append((kill_at, begin, newest))
        for group in all_groups:
            for ts, entry in classes[group].items():
                if entry[0] in ("expected", "rebuild") and begin < ts + entry[1] <= kill_at:
                    entry[0] = "kill-window"

    # Left on disk at the end: not lost, sent at the next start.
    pending = collections.defaultdict(collections.Counter)
    pending_files = 0
    pending_messages = 0
    for path in glob.glob(os.path.join(work, "buffer", "*.json")):
        pending_files += 1
        try:
            with open(path) as handle:
                entries = json.load(handle)
        except (OSError, ValueError):
            problems.append(f"cache file {path} cannot be read")
            continue
        for entry in entries:
            if entry.get("topicName") != options.metric_topic:
                continue
            try:
                message = json.loads(entry["streamData"])
                group = group_of(message["groupName"], all_groups)
                ts = parse_stamp(message["timestamp"])
            except (ValueError, KeyError, TypeError):
                continue
            pending_messages += 1
            if group is not None:
                pending[group][ts] += 1

    # The usual count of each record per period, where it does not vary.
    usual = {}
    for group, periods in received.items():
        per_record = collections.defaultdict(collections.Counter)
        for ts, items in periods.items():
            for record in {r for r, _ in items}:
                per_record[record][len({l for r, l in items if r == record})] += 1
        usual[group] = {}
        for record, histogram in per_record.items():
            value, seen = histogram.most_common(1)[0]
            if seen >= 0.95 * sum(histogram.values()):
                usual[group][record] = value

    def context(collected):
        """What was going on around a collection, for the lists of losses."""
        notes = []
        for a, b in kafka_down:
            if a <= collected <= b:
                notes.append(f"Kafka down since {clock(a)}")
        for a, b in zookeeper_down:
            if a <= collected <= b:
                notes.append(f"ZooKeeper away since {clock(a)}")
        for at, kind in rebuilds:
            if abs(collected - at) <= 15:
                notes.append(f"{kind} at {clock(at)}")
        for life in lives:
            if life["start"] <= collected <= life["start"] + 120:
                notes.append(f"{collected - life['start']:.0f} s after the agent started")
        return "; ".join(notes)

    rows = []
    totals = collections.Counter()
    lost_lines = []
    kill_lost = []
    duplicate_lines = []
    out_of_place_lines = []
    incomplete_lines = []
    for group in all_groups:
        figures = collections.Counter()
        periods = received.get(group, {})
        for ts, (label, interval) in sorted(classes[group].items()):
            figures[label] += 1
            if ts in periods:
                figures[label + "-received"] += 1
            elif pending[group].get(ts):
                figures[label + "-pending"] += 1
            elif label in ("expected", "rebuild"):
                figures[label + "-lost"] += 1
                lost_lines.append(f"  {group:18s} {clock(ts)} {label:8s} collected {clock(ts + interval)}  "
                                  f"{context(ts + interval)}")
            elif label == "kill-window":
                kill_lost.append((group, ts, interval))
        for ts, items in sorted(periods.items()):
            distinct = {l for _, l in items}
            figures["messages"] += len(items)
            if len(items) > len(distinct):
                figures["duplicates"] += len(items) - len(distinct)
                duplicate_lines.append(f"  {group:18s} {clock(ts)} {len(items) - len(distinct)} of {len(items)}")
            if ts not in classes[group]:
                on_grid = any(ts % i == 0 for i in intervals[group]) if intervals[group] else False
                reason = "outside the schedule" if on_grid else "not on the group's grid"
                figures["out-of-place"] += len(items)
                out_of_place_lines.append(f"  {group:18s} {utc(ts).isoformat()} {len(items)} message(s): {reason}")
            elif classes[group][ts][0] in ("expected", "rebuild"):
                for record, count in usual.get(group, {}).items():
                    have = len({l for r, l in items if r == record})
                    if have < count:
                        figures["incomplete"] += 1
                        incomplete_lines.append(f"  {group:18s} {clock(ts)} {record}: {have} of {count}")
        kill = figures["kill-window"] - figures["kill-window-received"] - figures["kill-window-pending"]
        pending_periods = sum(figures[k + "-pending"] for k in rank)
        rows.append((group, figures["expected"] + figures["rebuild"],
                     figures["expected-received"] + figures["rebuild-received"], figures["expected-lost"],
                     figures["rebuild-lost"], pending_periods, figures["kill-window"], kill,
                     f"{figures['optional-received']}/{figures['optional']}", figures["duplicates"],
                     figures["out-of-place"], figures["messages"]))
        totals["lost"] += figures["expected-lost"] + figures["rebuild-lost"]
        totals["rebuild-lost"] += figures["rebuild-lost"]
        totals["kill"] += kill
        totals["duplicates"] += figures["duplicates"]
        totals["out-of-place"] += figures["out-of-place"]
        totals["incomplete"] += figures["incomplete"]
        totals["expected"] += figures["expected"] + figures["rebuild"]

    with open(os.path.join(work, "periods.tsv"), "w") as out:
        out.write("group\tperiod_start_utc\tclass\tmessages\tdistinct\tpending_on_disk\n")
        for group in all_groups:
            stamps = sorted(set(classes[group]) | set(received.get(group, {})))
            for ts in stamps:
                items = received.get(group, {}).get(ts, [])
                out.write(f"{group}\t{utc(ts).strftime('%Y-%m-%d %H:%M:%S')}\t"
                          f"{classes[group].get(ts, ['out-of-place'])[0]}\t{len(items)}\t"
                          f"{len({l for _, l in items})}\t{pending[group].get(ts, 0)}\n")

    print("\n== Timetable")
    first = lives[0]["start"] if lives else 0
    for at, event, words in events:
        print(f"  {clock(at)} +{at - first:6.0f} s  {event} {' '.join(words)}".rstrip())
    print("\n== Schedule runs (from the timetable and the agent's log)")
    print("\n".join(epoch_lines))

    print("\n== Periods per group (a period is one group's records for one timestamp)")
    header = ("group", "due", "received", "LOST", "at-rebuild", "on-disk", "kill-win", "kill-lost",
              "optional", "dup-msgs", "misplaced", "messages")
    print("  %-18s %5s %8s %5s %10s %7s %8s %9s %9s %8s %9s %8s" % header)
    for row in rows:
        print("  %-18s %5d %8d %5d %10d %7d %8d %9d %9s %8d %9d %8d" % row)
    print(f"  due: periods the schedule expected, received: of these; LOST: due periods missing outside a"
          f" rebuild, at-rebuild: due")
    print(f"  periods missing next to a rebuild that kept the group unchanged (both count as lost);"
          f" on-disk: in the {pending_files}")
    print(f"  cache file(s) left in buffer/ ({pending_messages} messages), sent at the next start;"
          f" kill-win/kill-lost: due periods")
    print(f"  collected in the {KILL_WINDOW:.0f} s before a SIGKILL / missing; optional: received/all periods next"
          f" to a schedule")
    print(f"  start or stop or a rebuild that changed the group; {total_messages} metric messages read back"
          f" ({unparsed} unreadable, {sum(unknown.values())} of unknown records{' ' + str(dict(unknown)) if unknown else ''})")

    if lost_lines:
        print(f"\n== Lost due periods ({len(lost_lines)})")
        print("\n".join(lost_lines[:300]))
    for kill_at, begin, newest in kill_windows:
        near = [(g, ts, i) for g, ts, i in kill_lost if begin < ts + i <= kill_at]
        print(f"\n== SIGKILL at {clock(kill_at)}: {len(near)} due period(s) lost, collected in the"
              f" {kill_at - begin:.0f} s before it")
        print(f"  (the window starts 5 s before the newest collection that arrived, "
              f"{clock(newest) if newest else 'none'}, at most {KILL_WINDOW:.0f} s before the kill)")
        if near:
            # Messages the lost periods would have carried: each group's usual count per period.
            typical = {g: sorted(len(v) for v in received[g].values())[len(received[g]) // 2]
                       for g in {g for g, _, _ in near} if received.get(g)}
            print(f"  about {sum(typical.get(g, 0) for g, _, _ in near)} messages (each group's median per period)")
            oldest = min(ts + i for _, ts, i in near)
            newest = max(ts + i for _, ts, i in near)
            print(f"  collections from {clock(oldest)} to {clock(newest)} ({kill_at - oldest:.0f} to"
                  f" {kill_at - newest:.0f} s before the kill): "
                  + ", ".join(f"{g} {n}" for g, n in sorted(collections.Counter(g for g, _, _ in near).items())))
    if duplicate_lines:
        print(f"\n== Duplicated messages ({totals['duplicates']})")
        print("\n".join(duplicate_lines[:100]))
    if out_of_place_lines:
        print(f"\n== Out of place ({totals['out-of-place']} messages)")
        print("\n".join(out_of_place_lines[:100]))
    if incomplete_lines:
        print(f"\n== Expected periods with fewer records than usual ({len(incomplete_lines)})")
        print("\n".join(incomplete_lines[:100]))

    print("\n== Agent processes")
    total_cpu = 0.0
    peak = 0
    path = os.path.join(work, "agent-processes.txt")
    if os.path.exists(path):
        with open(path) as handle:
            for line in handle:
                words = line.split()
                fields = dict(zip(words[0::2], words[1::2]))
                print(f"  PID {fields.get('pid')}: peak RSS (VmHWM) {fields.get('vmhwm_kb')} kB, "
                      f"CPU {fields.get('cpu_s')} s until {fields.get('ended')}")
                try:
                    total_cpu += float(fields.get("cpu_s", "0"))
                    peak = max(peak, int(fields.get("vmhwm_kb", "0")))
                except ValueError:
                    pass
    run_seconds = sum(life["end"] - life["start"] for life in lives)
    if run_seconds > 0:
        print(f"  peak RSS {peak / 1024:.1f} MiB; CPU {total_cpu:.1f} s in {run_seconds:.0f} s of running "
              f"({100 * total_cpu / run_seconds:.1f} % of one core)")

    print("\n== Heartbeats")
    heartbeats = []
    path = os.path.join(work, "heartbeats.jsonl")
    if os.path.exists(path):
        with open(path, errors="replace") as handle:
            for line in handle:
                try:
                    heartbeats.append(json.loads(line))
                except ValueError:
                    pass
    # Heartbeats are sent directly, not through the queue and the disk buffer:
    # those due while Kafka is down are not expected to arrive.
    up_seconds = 0.0
    for life in lives:
        span = life["end"] - life["start"]
        down = sum(max(0.0, min(b, life["end"]) - max(a, life["start"])) for a, b in kafka_down)
        up_seconds += span - down
    print(f"  {len(heartbeats)} heartbeats; about {up_seconds / heartbeat_seconds:.0f} were due while the agent ran"
          f" and Kafka was up (heartbeats are not buffered)")
    if heartbeats:
        last = heartbeats[-1]
        keys = [k for k in sorted(last) if k.startswith(("data_buffer_", "kafka_", "zookeeper_", "scheduler_"))]
        print(f"  last one ({last.get('timestamp')}, started {last.get('start_time')}, state {last.get('state')}):")
        for key in keys:
            print(f"    {key} = {json.dumps(last[key])}")
        errors = last.get("errors") or []
        for text in errors[:5]:
            print(f"    error: {text}")

    print("\n== Result")
    for text in problems:
        print(f"  problem: {text}")
    print(f"  due periods {totals['expected']}: lost {totals['lost']} outside the SIGKILL window"
          f" ({totals['rebuild-lost']} of them next to a rebuild), {totals['kill']} in it;"
          f" {totals['duplicates']} duplicated and {totals['out-of-place']} out-of-place messages;"
          f" {totals['incomplete']} due periods with fewer records than usual")
    failed = totals["lost"] > 0 or totals["incomplete"] > 0 or bool(problems)
    if totals["lost"] or totals["incomplete"]:
        print("soak: FAILED (messages lost outside the SIGKILL window)")
    elif problems:
        print("soak: FAILED (" + problems[0] + ")")
    else:
        print("soak: OK (nothing lost outside the SIGKILL window)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
