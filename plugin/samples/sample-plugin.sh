#!/bin/sh
# Sample plugin: the load averages of this host, and the scheduler's view of
# its runnable tasks reported as a node of its own (by "identifier").
# Prints one JSON message per line on standard output; see
# plugin/schema/userMessageSchema.json for what a line may hold.
set -eu

read -r load1 load5 load15 tasks _ < /proc/loadavg
runnable=${tasks%/*}
total=${tasks#*/}
host=$(cat /proc/sys/kernel/hostname)

printf '{"groupName":"Sample_Load","resource":"loadavg","metrics":[{"metricName":"Load_Average_1m","value":%s},{"metricName":"Load_Average_5m","value":%s},{"metricName":"Load_Average_15m","value":%s}]}\n' \
    "$load1" "$load5" "$load15"
printf '{"groupName":"Sample_Scheduler","identifier":"%s-scheduler","metrics":[{"metricName":"Runnable_Tasks","value":%s},{"metricName":"Total_Tasks","value":%s}],"properties":[{"property_name":"Source","property_value":"/proc/loadavg"}]}\n' \
    "$host" "$runnable" "$total"
