#!/usr/bin/env python3
"""Reads the messages the service test got from the Kafka peer (one JSON
message a line, as tools/kafka-read prints them) and answers its questions:

  messages.py ready METRICS HEARTBEATS HARDENED ROOT [ALIAS=GUID]...
      exit 0 once both agents published every configured group at one
      common collection time
  messages.py groups METRICS HEARTBEATS GUID [ALIAS=GUID]...
      the records and heartbeats of one agent; exit 0 when every group came
  messages.py heartbeats HEARTBEATS GUID
      prints how many heartbeats carry GUID
  messages.py compare METRICS HARDENED ROOT [ALIAS=GUID]...
      compares the two agents record by record for the same collection time;
      prints a table, exit 0 when the hardened run lost nothing

ALIAS=GUID attributes messages that carry another GUID (plugin messages about
a node of their own) to the agent GUID. Standard library only.
"""

import json
import sys
from collections import defaultdict

# Configured group -> the records it must publish (a plugin's records by the
# start of their names: the agent adds _Summary or _By_Resource).
EXPECTED = {
    "System_Properties": ["System_Properties"],
    "Disk_Inventory": ["Disk_Inventory"],
    "CPU": ["CPU_Summary", "CPU_By_Processor"],
    "Memory": ["Memory"],
    "Disk_IO": ["Disk_IO_Summary"],
    "Disk_Space": ["Disk_Space_Summary", "Disk_Space_By_File_System"],
    "Network_IO": ["Network_IO_Summary"],
    "Kernel_Queue": ["Kernel_Queue"],
    "Process_Data": ["Process_Data"],
    "Plugin": ["Sample_Load*", "Sample_Scheduler*"],
}
# Records whose property values describe the host and must match exactly.
PROPERTY_RECORDS = {"System_Properties", "Disk_Inventory", "Network_IO_By_Interface"}
# Records whose metric values are sizes that must match exactly.
EXACT_METRICS = {"Disk_Space_By_File_System": ["Total"], "Disk_Space_Summary": ["Total"]}
# Properties that change from one collection or one agent to the next.
VOLATILE_PROPERTIES = {"new_data"}
# Processes of these users are the agents' own or root's, not another user's.
OWN_USERS = {"root", "orbel-collector", "<Completed>", "N/A"}
IO_METRICS = ["Reads_Total", "Writes_Total", "PIO_Total"]
MAX_LINE = 64 * 1024 * 1024


def load(path):
    messages = []
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            if len(line) > MAX_LINE:
                continue
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict):
                messages.append(message)
    return messages


def aliases(arguments):
    table = {}
    for argument in arguments:
        alias, _, guid = argument.partition("=")
        if alias and guid:
            table[alias] = guid
    return table


def owner(message, alias_table):
    guid = message.get("guid")
    if not isinstance(guid, str):
        return None
    return alias_table.get(guid, guid)


def properties(record):
    result = {}
    for item in record.get("properties") or []:
        if isinstance(item, dict):
            result[str(item.get("property_name"))] = str(item.get("property_value"))
    return result


def metrics(record):
    result = {}
    for item in record.get("metrics") or []:
        if isinstance(item, dict):
            result[str(item.get("metricName"))] = item.get("value")
    return result


def by_time(messages, guid, alias_table):
    """{timestamp: {record name: [records]}} of one agent."""
    table = defaultdict(lambda: defaultdict(list))
    for message in messages:
        if owner(message, alias_table) == guid:
            table[str(message.get("timestamp"))][str(message.get("groupName"))].append(message)
    return table


def names(messages, guid, alias_table):
    return {str(m.get("groupName")) for m in messages if owner(m, alias_table) == guid}


def published(record, seen):
    if record.endswith("*"):
        return any(name.startswith(record[:-1]) for name in seen)
    return record in seen


def missing_groups(seen):
    return [group for group, records in EXPECTED.items() if not all(published(r, seen) for r in records)]


def heartbeat_count(path, guid):
    return sum(1 for m in load(path) if m.get("guid") == guid)


def command_ready(metrics_path, heartbeats_path, hardened, root, alias_table):
    messages = load(metrics_path)
    status = 0
    for label, guid in (("hardened", hardened), ("root", root)):
        missing = missing_groups(names(messages, guid, alias_table))
        beats = heartbeat_count(heartbeats_path, guid)
        print(f"{label} {guid}: {beats} heartbeats, groups missing: {' '.join(missing) or 'none'}")
        if missing or beats == 0:
            status = 1
    if status == 0 and not common_times(messages, hardened, root, alias_table, "Process_Data"):
        print("no common Process_Data collection time yet")
        status = 1
    return status


def common_times(messages, hardened, root, alias_table, name):
    a = by_time(messages, hardened, alias_table)
    b = by_time(messages, root, alias_table)
    return sorted(t for t in a if t in b and name in a[t] and name in b[t])


def command_groups(metrics_path, heartbeats_path, guid, alias_table):
    messages = load(metrics_path)
    counts = defaultdict(int)
    for message in messages:
        if owner(message, alias_table) == guid:
            counts[str(message.get("groupName"))] += 1
    for name in sorted(counts):
        print(f"{counts[name]:6d} {name}")
    beats = heartbeat_count(heartbeats_path, guid)
    missing = missing_groups(counts)
    print(f"{beats:6d} heartbeats")
    if missing or beats == 0:
        print(f"heartbeats: {beats}; groups without messages: {' '.join(missing) or 'none'}")
        return 1
    print(f"{beats} heartbeats and {sum(counts.values())} metric messages of every configured group "
          f"({len(EXPECTED)} groups, {len(counts)} record names)")
    return 0


def resource_key(record):
    props = properties(record)
    for key in ("Resource", "PID", "Workload", "Login"):
        if key in props:
            return f"{key}={props[key]}"
    return "-"


def index(records):
    """{resource key: record}; a repeated key gets a number."""
    table = {}
    for record in records:
        key = resource_key(record)
        unique, n = key, 1
        while unique in table:
            n += 1
            unique = f"{key}#{n}"
        table[unique] = record
    return table


def short(items, limit=4):
    items = sorted(items)
    text = ", ".join(items[:limit])
    return text + (f" (+{len(items) - limit})" if len(items) > limit else "")


def compare_record_group(name, hardened_records, root_records):
    """Returns (equal?, note) for the records of one name at one time."""
    if name == "Process_Data":
        return compare_processes(hardened_records, root_records)
    h, r = index(hardened_records), index(root_records)
    notes = []
    if set(h) != set(r):
        only_h, only_r = set(h) - set(r), set(r) - set(h)
        if only_h:
            notes.append(f"only hardened: {short(only_h)}")
        if only_r:
            notes.append(f"only root: {short(only_r)}")
    for key in sorted(set(h) & set(r)):
        hm, rm = metrics(h[key]), metrics(r[key])
        if set(hm) != set(rm):
            notes.append(f"{key}: metric names differ ({short(set(hm) ^ set(rm))})")
        for metric in EXACT_METRICS.get(name, []):
            if hm.get(metric) != rm.get(metric):
                notes.append(f"{key}: {metric} {hm.get(metric)} vs {rm.get(metric)}")
        hp, rp = properties(h[key]), properties(r[key])
        if set(hp) != set(rp):
            notes.append(f"{key}: property names differ ({short(set(hp) ^ set(rp))})")
        if name in PROPERTY_RECORDS:
            for prop in sorted((set(hp) & set(rp)) - VOLATILE_PROPERTIES):
                if hp[prop] != rp[prop]:
                    notes.append(f"{key}: {prop} '{hp[prop][:40]}' vs '{rp[prop][:40]}'")
    return (not notes, "; ".join(notes) or "same")


def process_records(records):
    return {properties(r).get("PID"): r for r in records if "PID" in properties(r)}


def compare_processes(hardened_records, root_records):
    h, r = process_records(hardened_records), process_records(root_records)
    notes = []
    others = {pid: rec for pid, rec in r.items() if properties(rec).get("Login") not in OWN_USERS}
    if not others:
        notes.append("the root run saw no process of another user")
    for pid, rec in sorted(others.items()):
        rp, rm = properties(rec), metrics(rec)
        label = f"{rp.get('Login')}:{pid}"
        if pid not in h:
            notes.append(f"{label} missing")
            continue
        hp, hm = properties(h[pid]), metrics(h[pid])
        for prop in ("Login", "Command", "Full_Command"):
            if hp.get(prop) != rp.get(prop):
                notes.append(f"{label} {prop} '{hp.get(prop)}' vs '{rp.get(prop)}'")
        for metric in IO_METRICS:
            if (rm.get(metric) or 0) > 0 and not (hm.get(metric) or 0) > 0:
                notes.append(f"{label} {metric} {hm.get(metric)} vs {rm.get(metric)}")
    # Metric names of a process record are the same in both runs.
    h_names = {frozenset(metrics(rec)) for rec in h.values()}
    r_names = {frozenset(metrics(rec)) for rec in r.values()}
    if h_names != r_names:
        notes.append("metric names of process records differ")
    summary = f"{len(others)} processes of other users with same owner, command line and non-zero IO"
    return (not notes, "; ".join(notes) or summary)


def process_table(hardened_records, root_records):
    h, r = process_records(hardened_records), process_records(root_records)
    rows = []
    for pid, rec in sorted(r.items(), key=lambda item: int(item[0]) if item[0].isdigit() else 0):
        rp, rm = properties(rec), metrics(rec)
        if rp.get("Login") in OWN_USERS:
            continue
        hp, hm = (properties(h[pid]), metrics(h[pid])) if pid in h else ({}, {})
        io = lambda m: "/".join(str(m.get(x, "-")) for x in IO_METRICS)
        rows.append(f"  {rp.get('Login', '-'):<10} {pid:>6}  {rp.get('Full_Command', '')[:38]:<38}"
                    f"  root {io(rm):<28} hardened {io(hm) if hm else 'MISSING':<28}"
                    f" owner/cmd {'same' if hp.get('Login') == rp.get('Login') and hp.get('Full_Command') == rp.get('Full_Command') else 'DIFFER'}")
    return rows


def command_compare(metrics_path, hardened, root, alias_table):
    messages = load(metrics_path)
    a = by_time(messages, hardened, alias_table)
    b = by_time(messages, root, alias_table)
    record_names = sorted({n for t in a for n in a[t]} | {n for t in b for n in b[t]})
    print(f"{'record':<28} {'time (UTC)':<25} {'records h/r':>11}  result  notes")
    failures = 0
    process_rows = []
    for name in record_names:
        times = [t for t in a if t in b and name in a[t] and name in b[t]]
        if not times:
            failures += 1
            print(f"{name:<28} {'-':<25} {'-':>11}  FAIL    no common collection time")
            continue
        # The latest common time; a plugin's records are matched by name only.
        time = max(times)
        equal, note = compare_record_group(name, a[time][name], b[time][name])
        if name.startswith("Sample_"):
            # The same plugin reports about the same node under each agent's own GUID for it.
            equal, note = len(a[time][name]) == len(b[time][name]), "same count"
        failures += 0 if equal else 1
        counts = f"{len(a[time][name])}/{len(b[time][name])}"
        print(f"{name:<28} {time:<25} {counts:>11}  {'same' if equal else 'FAIL':<6}  {note}")
        if name == "Process_Data":
            process_rows = process_table(a[time][name], b[time][name])
    if process_rows:
        print("\nprocesses of other users (IO totals " + "/".join(IO_METRICS) + "):")
        print("\n".join(process_rows))
    if failures:
        print(f"{failures} record names differ between the hardened and the root run")
        return 1
    print(f"all {len(record_names)} record names match the root run at their latest common collection time")
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, rest = argv[1], argv[2:]
    if command == "ready" and len(rest) >= 4:
        return command_ready(rest[0], rest[1], rest[2], rest[3], aliases(rest[4:]))
    if command == "groups" and len(rest) >= 3:
        return command_groups(rest[0], rest[1], rest[2], aliases(rest[3:]))
    if command == "heartbeats" and len(rest) == 2:
        print(heartbeat_count(rest[0], rest[1]))
        return 0
    if command == "compare" and len(rest) >= 3:
        return command_compare(rest[0], rest[1], rest[2], aliases(rest[3:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
